// The console's login counters for the metrics page: passwords checked, and
// logins refused without a check because the client network failed too
// often or tried too many at once. Process-wide; relaxed atomics, safe from
// any thread, never locked.
#pragma once

#include "base/metrics.h"

namespace postern::auth {

struct LoginMetrics {
  base::Counter Checked;
  base::Counter Barred;
  base::Counter Busy;
};

LoginMetrics& ConsoleLogins();

// Appends the console's login families to a metrics page.
void WriteMetrics(base::MetricsText& out);

}  // namespace postern::auth
