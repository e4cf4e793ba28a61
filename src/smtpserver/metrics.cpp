// Reception's metrics and their names on the metrics page; see metrics.h.
#include "smtpserver/metrics.h"

namespace postern::smtpserver {

ReceptionMetrics& Metrics() {
  static ReceptionMetrics metrics;
  return metrics;
}

void WriteMetrics(base::MetricsText& out) {
  ReceptionMetrics& m = Metrics();
  out.Family("postern_smtp_sessions_open", "SMTP sessions open now.", "gauge");
  out.Sample("postern_smtp_sessions_open", {}, m.SessionsOpen.Value());
  out.Family("postern_smtp_sessions_total", "SMTP sessions begun.", "counter");
  out.Sample("postern_smtp_sessions_total", {}, m.Sessions.Value());
  out.Family("postern_messages_accepted_total",
             "Messages accepted into the queue over SMTP.", "counter");
  out.Sample("postern_messages_accepted_total", {}, m.Accepted.Value());
  out.Family("postern_messages_intake_failed_total",
             "Messages received whose queueing failed (answered 451).", "counter");
  out.Sample("postern_messages_intake_failed_total", {}, m.IntakeFailed.Value());
  out.Family("postern_smtp_auth_checks_total", "SMTP login passwords checked.", "counter");
  out.Sample("postern_smtp_auth_checks_total", {}, m.AuthChecked.Value());
  out.Family("postern_smtp_auth_refused_total",
             "SMTP logins refused without a check: the client network failed too often "
             "(barred) or sent too many at once (busy).",
             "counter");
  out.Sample("postern_smtp_auth_refused_total", {{"reason", "barred"}}, m.AuthBarred.Value());
  out.Sample("postern_smtp_auth_refused_total", {{"reason", "busy"}}, m.AuthBusy.Value());
}

}  // namespace postern::smtpserver
