// Reception's counters for the metrics page: SMTP sessions open and begun,
// messages accepted into the queue and refused at intake, logins checked
// and refused. Process-wide; relaxed atomics, safe from any thread, never
// locked.
#pragma once

#include "base/metrics.h"

namespace postern::smtpserver {

struct ReceptionMetrics {
  base::Gauge SessionsOpen;
  base::Counter Sessions;
  base::Counter Accepted;
  base::Counter IntakeFailed;  // DATA read, but the message could not be queued
  base::Counter AuthChecked;   // login passwords checked (bcrypt run)
  base::Counter AuthBarred;    // logins refused unchecked: too many failures
  base::Counter AuthBusy;      // logins refused unchecked: too many at once
};

ReceptionMetrics& Metrics();

// Appends the families above to a metrics page.
void WriteMetrics(base::MetricsText& out);

}  // namespace postern::smtpserver
