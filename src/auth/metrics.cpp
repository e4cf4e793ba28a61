// The console's login counters and their names on the metrics page; see
// metrics.h.
#include "auth/metrics.h"

namespace postern::auth {

LoginMetrics& ConsoleLogins() {
  static LoginMetrics metrics;
  return metrics;
}

void WriteMetrics(base::MetricsText& out) {
  LoginMetrics& m = ConsoleLogins();
  out.Family("postern_console_login_checks_total", "Console login passwords checked.",
             "counter");
  out.Sample("postern_console_login_checks_total", {}, m.Checked.Value());
  out.Family("postern_console_login_refused_total",
             "Console logins refused without a check: the client network failed too often "
             "(barred) or sent too many at once (busy).",
             "counter");
  out.Sample("postern_console_login_refused_total", {{"reason", "barred"}}, m.Barred.Value());
  out.Sample("postern_console_login_refused_total", {{"reason", "busy"}}, m.Busy.Value());
}

}  // namespace postern::auth
