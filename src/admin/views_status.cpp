// Page data of the certificate page and the DNS checklist: times in whole
// seconds or "—", the remaining validity in its short form, and, when a
// live check was asked for, beside each suggested record what DNS answers
// now. Pure.
#include "admin/format.h"
#include "admin/views.h"
#include "certmanager/manager.h"
#include "control/dns_check.h"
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

View dnsSetupView(const PageBase& page, const std::vector<control::DNSRecord>& records,
                  const std::vector<control::LiveRecord>* live, const std::string& msg,
                  bool checked) {
  View v(View::type::object);
  v.set("CSRF", page.csrf);
  v.set("Lite", View(View::type::bool_false));
  if (!msg.empty()) v.set("Msg", msg);
  v.set("Checked", View(checked ? View::type::bool_true : View::type::bool_false));
  View list(View::type::list);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    View row(View::type::object);
    row.set("Kind", r.Kind);
    row.set("Name", r.Name);
    row.set("Value", r.Value);
    row.set("Purpose", r.Purpose);
    // The live check beside the suggestion, asked for; without a resolver
    // the cell says so.
    if (checked && live != nullptr && i < live->size()) {
      const auto& l = (*live)[i];
      row.set("Verdict", std::string(control::VerdictName(l.Verdict)));
      View answers(View::type::list);
      for (const auto& text : l.Live) answers.push_back(View(text));
      row.set("Live", answers);
      if (!l.Error.empty()) row.set("CheckNote", l.Error);
    } else if (checked) {
      row.set("Verdict", std::string("unchecked"));
      row.set("CheckNote", std::string("no resolver"));
    }
    list.push_back(row);
  }
  v.set("Records", list);
  return v;
}

}  // namespace postern::admin
