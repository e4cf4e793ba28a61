// Page data of the login, dashboard and configuration pages. Lists come
// straight from the YAML document in file order.
#include "admin/views.h"

#include <cstddef>

#include "admin/format.h"
#include "config/config.h"
#include "engine/manager.h"
#include "spamfilter/metrics.h"

namespace postern::admin {

View baseView(const PageBase& page) {
  View v(View::type::object);
  v.set("CSRF", page.csrf);
  v.set("Lite", View(page.lite ? View::type::bool_true : View::type::bool_false));
  return v;
}

namespace {

View base(const PageBase& page) { return baseView(page); }

View flag(bool on) { return View(on ? View::type::bool_true : View::type::bool_false); }

void setIfAny(View& v, const char* key, const std::string& text) {
  if (!text.empty()) v.set(key, text);
}

// A page that lists entries of the document and changes them through a
// form: the keys every page carries, the rows under key, their count, the
// error of a refused change and the flash line.
View listPage(const PageBase& page, const char* key, const View& rows, std::size_t count,
              const std::string& err, const std::string& msg) {
  View v = base(page);
  v.set(key, rows);
  v.set("Count", std::to_string(count));
  setIfAny(v, "Err", err);
  setIfAny(v, "Msg", msg);
  return v;
}

}  // namespace

View loginView(std::string_view error, std::string_view username) {
  View v(View::type::object);
  if (!error.empty()) v.set("Error", std::string(error));
  v.set("Username", std::string(username));
  return v;
}

View dashboardView(const PageBase& page, const DashboardFacts& f, const engine::Status* eng) {
  View v = base(page);
  v.set("NumDomains", std::to_string(f.numDomains));
  v.set("NumMailboxes", std::to_string(f.numMailboxes));
  v.set("NumAliases", std::to_string(f.numAliases));
  v.set("InboxCount", std::to_string(f.inboxCount));
  v.set("QInc", std::to_string(f.qInc));
  v.set("QAct", std::to_string(f.qAct));
  v.set("QDef", std::to_string(f.qDef));
  v.set("QBnc", std::to_string(f.qBnc));
  v.set("ConfigPath", f.configPath);
  v.set("LastPersisted", formatCertTime(f.lastPersisted));
  setIfAny(v, "Msg", f.msg);
  setIfAny(v, "Warn", f.warn);
  setIfAny(v, "RelayHost", f.relayHost);
  setIfAny(v, "SpamToday", f.spamToday);
  if (eng != nullptr) {
    View e(View::type::object);
    e.set("Hostname", eng->Hostname);
    e.set("DomainCount", std::to_string(eng->DomainCount));
    e.set("MailboxCount", std::to_string(eng->MailboxCount));
    e.set("AliasCount", std::to_string(eng->AliasCount));
    e.set("LastReload", formatCertTime(eng->LastReloadAt));
    std::string result;
    if (eng->LastReloadSucceeded) {
      result = "ok";
    } else if (!eng->LastReloadErr.empty()) {
      result = "failed: " + eng->LastReloadErr;
    } else {
      result = "no reload yet (runtime matches startup load)";
    }
    e.set("LastResult", result);
    v.set("Engine", e);
  }
  return v;
}

std::string describeSpamChecks(const spamfilter::DayTally& day) {
  // Refusals first: what an operator looks for.
  constexpr spamfilter::Action kOrder[] = {
      spamfilter::Action::Reject,         spamfilter::Action::SoftReject,
      spamfilter::Action::Greylist,       spamfilter::Action::RewriteSubject,
      spamfilter::Action::AddHeader,      spamfilter::Action::NoAction,
  };
  std::string out;
  for (const auto action : kOrder) {
    if (!out.empty()) out += ", ";
    out += std::string(spamfilter::ActionName(action)) + " " +
           std::to_string(day.ByAction[static_cast<std::size_t>(action)]);
  }
  return out + "; no answer " + std::to_string(day.Errors);
}

std::string describeRelayHost(const config::RelayHost& relay) {
  std::string out = relay.Host.find(':') != std::string::npos ? "[" + relay.Host + "]" : relay.Host;
  out += ":" + std::to_string(relay.Port);
  if (relay.TLSRequired) {
    out += relay.TLSVerify ? ", TLS required, certificate checked"
                           : ", TLS required, certificate not checked";
  } else {
    out += ", TLS when offered";
  }
  // The user name tells which account is in use; the password stays unsaid.
  out += relay.Username.empty() ? ", no login" : ", login as " + relay.Username;
  return out;
}

View domainsView(const PageBase& page, const config::Root& root, const std::string& err,
                 const std::string& msg, const DomainForm& form) {
  View list(View::type::list);
  for (const auto& d : root.Domains) {
    View row(View::type::object);
    row.set("Name", d.Name);
    row.set("LocalDelivery", flag(d.LocalDelivery));
    View keys(View::type::list);
    for (const auto& k : d.DKIM) {
      View key(View::type::object);
      key.set("Selector", k.Selector);
      key.set("Algorithm", k.Algorithm.empty() ? std::string("rsa") : k.Algorithm);
      key.set("Retired", flag(k.Retired));
      key.set("Pending", flag(k.Pending));
      keys.push_back(key);
    }
    row.set("Keys", keys);
    list.push_back(row);
  }
  View v = listPage(page, "Domains", list, root.Domains.size(), err, msg);
  v.set("FormName", form.name);
  v.set("FormLocalDelivery", flag(form.localDelivery));
  return v;
}

View mailboxesView(const PageBase& page, const config::Root& root, const std::string& err,
                   const std::string& msg, const MailboxForm& form,
                   const std::optional<std::vector<MailboxFill>>& fill,
                   const std::optional<std::vector<std::string>>& sending) {
  View list(View::type::list);
  for (size_t i = 0; i < root.Mailboxes.size(); ++i) {
    const auto& m = root.Mailboxes[i];
    View row(View::type::object);
    if (fill && i < fill->size()) {
      const MailboxFill& f = (*fill)[i];
      const std::string floor = f.complete ? "" : "≥ ";
      row.set("Messages", floor + std::to_string(f.messages));
      row.set("Size", floor + formatBytes(f.bytes));
    }
    row.set("Address", m.Address);
    row.set("LocalInbox", flag(m.LocalInbox));
    row.set("ForwardLine", joinComma(m.ForwardTo));
    row.set("KeepLocalCopy", flag(m.KeepLocalCopy));
    row.set("HasPassword", flag(!m.PasswordHash.empty()));
    if (sending && i < sending->size()) {
      row.set("Sending", (*sending)[i]);
      if ((*sending)[i] != kSendingAllowed) row.set("SendingNote", (*sending)[i]);
    }
    list.push_back(row);
  }
  View v = listPage(page, "Mailboxes", list, root.Mailboxes.size(), err, msg);
  v.set("ShowFill", flag(fill.has_value()));
  v.set("Columns", std::to_string((fill ? 7 : 5) + (sending ? 1 : 0)));
  v.set("ShowSending", flag(sending.has_value()));
  // The password form only where logins are switched on: without the key
  // the page is as it always was.
  v.set("SubmissionAuth", flag(root.Server.SubmissionAuth.value_or(false)));
  v.set("FormAddress", form.address);
  v.set("FormLocalInbox", flag(form.localInbox));
  v.set("FormForwardTo", form.forwardTo);
  v.set("FormKeepLocalCopy", flag(form.keepLocalCopy));
  return v;
}

View aliasesView(const PageBase& page, const config::Root& root, const std::string& err,
                 const std::string& msg, const AliasForm& form) {
  View list(View::type::list);
  for (const auto& a : root.Aliases) {
    View row(View::type::object);
    row.set("Address", a.Address);
    row.set("DestinationLine", joinComma(a.Destinations));
    list.push_back(row);
  }
  View v = listPage(page, "Aliases", list, root.Aliases.size(), err, msg);
  v.set("FormAddress", form.address);
  v.set("FormDestinations", form.destinations);
  return v;
}

View advancedYAMLView(const PageBase& page, const std::string& yaml) {
  View v = base(page);
  v.set("YAML", yaml);
  return v;
}

View devInboxView(const PageBase& page, const std::vector<std::string>& mailboxes,
                  const std::string& sel, const std::vector<std::string>& files) {
  View v = base(page);
  View boxes(View::type::list);
  for (const auto& address : mailboxes) {
    View row(View::type::object);
    row.set("Address", address);
    row.set("Selected", flag(!sel.empty() && address == sel));
    boxes.push_back(row);
  }
  v.set("Mboxes", boxes);
  v.set("Sel", sel);
  v.set("HasSel", flag(!sel.empty()));
  if (!sel.empty()) {
    v.set("SelQ", urlquery(sel));
    View list(View::type::list);
    for (const auto& name : files) {
      View row(View::type::object);
      row.set("Name", name);
      row.set("Q", urlquery(name));
      list.push_back(row);
    }
    v.set("Files", list);
    v.set("HasFiles", flag(!files.empty()));
  }
  return v;
}

View devOutboxView(const PageBase& page, const std::vector<std::string>& files) {
  View v = base(page);
  View list(View::type::list);
  for (const auto& name : files) {
    View row(View::type::object);
    row.set("Name", name);
    row.set("Q", urlquery(name));
    list.push_back(row);
  }
  v.set("Files", list);
  v.set("HasFiles", flag(!files.empty()));
  return v;
}

View devRawView(const PageBase& page, const RawMessage& raw) {
  View v = base(page);
  if (raw.err) {
    v.set("Err", *raw.err);
    v.set("HasErr", flag(true));
  }
  if (raw.meta) {
    v.set("Meta", *raw.meta);
    v.set("HasMeta", flag(true));
  }
  if (raw.body) {
    v.set("Body", *raw.body);
    v.set("HasBody", flag(true));
  }
  return v;
}

}  // namespace postern::admin
