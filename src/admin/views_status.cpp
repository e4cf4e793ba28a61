// Page data of the certificate page and the DNS checklist: times in whole
// seconds or "—", the remaining validity in its short form. Pure.
#include "admin/format.h"
#include "admin/views.h"
#include "certmanager/manager.h"
#include "control/dns_hints.h"

namespace postern::admin {

View certsView(const PageBase& page, const certmanager::Snapshot* snap, const std::string& err,
               const std::string& msg) {
  View v(View::type::object);
  v.set("CSRF", page.csrf);
  v.set("Lite", View(View::type::bool_false));
  if (!err.empty()) v.set("Err", err);
  if (!msg.empty()) v.set("Msg", msg);
  v.set("HasCM", View(snap != nullptr ? View::type::bool_true : View::type::bool_false));
  const certmanager::Snapshot empty;
  const certmanager::Snapshot& s = snap != nullptr ? *snap : empty;
  v.set("Mode", s.Mode);
  v.set("Subject", s.Subject);
  v.set("SANsLine", joinComma(s.SANs));
  v.set("NotBefore", formatCertTime(s.NotBefore));
  v.set("NotAfter", formatCertTime(s.NotAfter));
  v.set("Remaining", formatRemaining(s.NotAfter, s.Remaining));
  v.set("LastReload", formatCertTime(s.LastReload));
  v.set("LastReloadErr", s.LastReloadErr);
  v.set("ACMEInfo", s.LastACMEInfo);
  v.set("Challenge", s.Challenge);
  v.set("Staging", std::string(s.Staging ? "yes" : "no"));
  v.set("ACMHTTP", s.ACMHTTPListen);
  v.set("Directory", s.DirectoryURL);
  v.set("Email", s.Email);
  v.set("CertStore", s.CertStore);
  return v;
}

View dnsSetupView(const PageBase& page, const std::vector<control::DNSRecord>& records) {
  View v(View::type::object);
  v.set("CSRF", page.csrf);
  v.set("Lite", View(View::type::bool_false));
  View list(View::type::list);
  for (const auto& r : records) {
    View row(View::type::object);
    row.set("Kind", r.Kind);
    row.set("Name", r.Name);
    row.set("Value", r.Value);
    row.set("Purpose", r.Purpose);
    list.push_back(row);
  }
  v.set("Records", list);
  return v;
}

}  // namespace postern::admin
