// The API's JSON bodies and the status code of each control error. Map
// replies have their keys in sorted order; the status reply keeps its own
// member order. Strings escape "<", ">" and "&". Pure; cannot fail.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/time.h"
#include "config/config.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "dkim/key.h"

namespace postern::controlapi {

namespace {

base::JSONWriter compact() { return base::JSONWriter(0, true); }

void writeRecords(base::JSONWriter& w, const std::vector<control::DNSRecord>& records) {
  w.BeginArray();
  for (const auto& r : records) {
    w.BeginObject();
    w.Key("Kind").String(r.Kind);
    w.Key("Name").String(r.Name);
    w.Key("Value").String(r.Value);
    w.Key("Purpose").String(r.Purpose);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::vector<std::string> currentLocalDomains(const config::Root* root, const config::Config* cfg) {
  std::vector<std::string> out;
  if (root != nullptr) {
    for (const auto& d : root->Domains) {
      const std::string_view name = base::TrimSpace(d.Name);
      if (d.LocalDelivery && !name.empty()) out.emplace_back(name);
    }
  }
  if (out.empty() && cfg != nullptr) out = cfg->LocalDomains;
  return out;
}

std::string healthJSON() {
  auto w = compact();
  w.BeginObject().Key("status").String("ok").EndObject();
  return w.Take();
}

std::string statusJSON(const control::Status& st, std::string_view hostname,
                       const std::vector<std::string>& localDomains,
                       const std::vector<control::DNSRecord>& hints) {
  auto w = compact();
  w.BeginObject();
  w.Key("status").BeginObject();
  w.Key("ConfigPath").String(st.ConfigPath);
  w.Key("DomainCount").Int(st.DomainCount);
  w.Key("MailboxCount").Int(st.MailboxCount);
  w.Key("AliasCount").Int(st.AliasCount);
  w.Key("LastPersisted").String(base::FormatRFC3339Nano(st.LastPersisted));
  w.EndObject();
  if (!hostname.empty()) w.Key("hostname").String(hostname);
  if (!localDomains.empty()) {
    w.Key("localDomains").BeginArray();
    for (const auto& d : localDomains) w.String(d);
    w.EndArray();
  }
  if (!hints.empty()) {
    w.Key("dnsHints");
    writeRecords(w, hints);
  }
  w.EndObject();
  return w.Take();
}

std::string dnsHintsJSON(std::string_view hostname, const std::vector<control::DNSRecord>& records) {
  auto w = compact();
  w.BeginObject().Key("hostname").String(hostname).Key("records");
  if (records.empty()) {
    w.Null();
  } else {
    writeRecords(w, records);
  }
  w.EndObject();
  return w.Take();
}

std::string domainUpsertJSON(std::string_view domain, bool localDelivery) {
  auto w = compact();
  w.BeginObject().Key("domain").String(domain).Key("localDelivery").Bool(localDelivery);
  w.Key("ok").Bool(true).EndObject();
  return w.Take();
}

std::string mailboxUpsertJSON(std::string_view mailbox) {
  auto w = compact();
  w.BeginObject().Key("mailbox").String(mailbox).Key("ok").Bool(true).EndObject();
  return w.Take();
}

std::string applyJSON() {
  auto w = compact();
  w.BeginObject().Key("ok").Bool(true).EndObject();
  return w.Take();
}

std::string domainsJSON(const config::Root& root) {
  auto w = compact();
  w.BeginObject().Key("domains").BeginArray();
  for (const auto& d : root.Domains) {
    w.BeginObject().Key("localDelivery").Bool(d.LocalDelivery).Key("name").String(d.Name);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string mailboxesJSON(const config::Root& root) {
  auto w = compact();
  w.BeginObject().Key("mailboxes").BeginArray();
  for (const auto& mb : root.Mailboxes) {
    w.BeginObject().Key("address").String(mb.Address).Key("forwardTo").BeginArray();
    for (const auto& f : mb.ForwardTo) w.String(f);
    w.EndArray();
    // Whether there is a password, never the hash: it is a password's
    // equivalent for anyone who can run a dictionary against it.
    w.Key("hasPassword").Bool(!base::TrimSpace(mb.PasswordHash).empty());
    w.Key("keepLocalCopy").Bool(mb.KeepLocalCopy).Key("localInbox").Bool(mb.LocalInbox);
    if (!mb.Sending.empty()) w.Key("sending").String(mb.Sending);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string aliasesJSON(const config::Root& root) {
  auto w = compact();
  w.BeginObject().Key("aliases").BeginArray();
  for (const auto& al : root.Aliases) {
    w.BeginObject().Key("address").String(al.Address).Key("destinations").BeginArray();
    for (const auto& d : al.Destinations) w.String(d);
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string aliasUpsertJSON(std::string_view alias) {
  auto w = compact();
  w.BeginObject().Key("alias").String(alias).Key("ok").Bool(true).EndObject();
  return w.Take();
}

std::string deletedJSON(std::string_view what) {
  auto w = compact();
  w.BeginObject().Key("deleted").String(what).Key("ok").Bool(true).EndObject();
  return w.Take();
}

std::string dkimKeyJSON(const control::DKIMKeyMade& made) {
  auto w = compact();
  w.BeginObject();
  w.Key("algorithm").String(made.Algorithm);
  w.Key("domain").String(made.Domain);
  w.Key("name").String(made.RecordName);
  w.Key("ok").Bool(true);
  if (made.Pending) w.Key("pending").Bool(true);
  w.Key("record").String(made.Record);
  w.Key("selector").String(made.Selector);
  w.Key("strings").BeginArray();
  for (const auto& s : dkim::SplitTXT(made.Record)) w.String(s);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string dkimSelectorJSON(std::string_view domain, std::string_view selector) {
  auto w = compact();
  w.BeginObject().Key("domain").String(domain).Key("ok").Bool(true);
  w.Key("selector").String(selector).EndObject();
  return w.Take();
}

std::string dnsCheckJSON(std::string_view hostname, const std::vector<control::LiveRecord>& live) {
  auto w = compact();
  w.BeginObject().Key("hostname").String(hostname).Key("records").BeginArray();
  for (const auto& r : live) {
    w.BeginObject();
    w.Key("Kind").String(r.Expected.Kind);
    w.Key("Name").String(r.Expected.Name);
    w.Key("Value").String(r.Expected.Value);
    w.Key("Purpose").String(r.Expected.Purpose);
    w.Key("Verdict").String(control::VerdictName(r.Verdict));
    w.Key("Live").BeginArray();
    for (const auto& text : r.Live) w.String(text);
    w.EndArray();
    if (!r.Error.empty()) w.Key("Error").String(r.Error);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

int statusCodeForControlErr(const base::Error& err) {
  using namespace control;
  if (err.Is(ErrDuplicateDomain) || err.Is(ErrDuplicateMailbox) || err.Is(ErrDuplicateSelector) ||
      err.Is(ErrConcurrentChange) || err.Is(ErrKeyNotPending) || err.Is(ErrKeyNotPublished)) {
    return 409;
  }
  if (err.Is(ErrInvalidAddress) || err.Is(ErrEmptyDomainName) || err.Is(ErrMailboxNoDelivery) ||
      err.Is(ErrUnknownDomain) || err.Is(ErrInvalidName) || err.Is(ErrInvalidSelector) ||
      err.Is(ErrUnknownAlgorithm) || err.Is(ErrUnusableDomainName)) {
    return 400;
  }
  if (err.Is(ErrMailboxNotFound) || err.Is(ErrDomainNotFound) || err.Is(ErrSelectorNotFound)) {
    return 404;
  }
  if (err.Is(ErrNoRuntime)) return 424;
  return 500;
}

int statusCodeForEditErr(const base::Error& err) {
  using namespace control;
  if (err.Is(ErrDomainInUse) || err.Is(ErrMailboxInUse) || err.Is(ErrDuplicateAlias) ||
      err.Is(ErrAliasMailboxConflict)) {
    return 409;
  }
  if (err.Is(ErrAliasNotFound)) return 404;
  if (err.Is(ErrAliasNoDestinations)) return 400;
  return statusCodeForControlErr(err);
}

}  // namespace postern::controlapi
