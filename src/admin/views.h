// Template data of each console page, built from plain inputs so the pages
// can be rendered and checked without a server. Every builder sets the keys
// every page carries (CSRF, Lite). Pure; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/templates.h"
#include "base/time.h"

namespace postern::config {
struct RelayHost;
struct Root;
}  // namespace postern::config

namespace postern::engine {
struct Status;
}

namespace postern::spamfilter {
struct DayTally;
}

namespace postern::certmanager {
struct Snapshot;
}

namespace postern::control {
struct DNSRecord;
struct LiveRecord;
}

namespace postern::admin {

// What every page carries.
struct PageBase {
  std::string csrf;
  bool lite = false;
};

// The keys every page but the login page carries.
View baseView(const PageBase& page);

View loginView(std::string_view error, std::string_view username);

struct DashboardFacts {
  int64_t numDomains = 0, numMailboxes = 0, numAliases = 0, inboxCount = 0;
  int64_t qInc = 0, qAct = 0, qDef = 0, qBnc = 0;
  std::string configPath;
  base::Time lastPersisted;
  std::string msg, warn;  // flash texts, empty when not given
  // relay_host of the running configuration, described without its
  // password; empty when mail goes to the MX hosts (no row then).
  std::string relayHost;
  // With a spam filter: today's checks by action (describeSpamChecks); no
  // row when empty.
  std::string spamToday;
};

// "reject 2, soft reject 0, greylist 0, rewrite subject 0, add header 1,
// no action 7; no answer 0".
std::string describeSpamChecks(const spamfilter::DayTally& day);

// "smtp.example.net:587, TLS required, certificate checked, login as u".
std::string describeRelayHost(const config::RelayHost& relay);
View dashboardView(const PageBase& page, const DashboardFacts& facts, const engine::Status* eng);

// What was typed into an add form, shown again after a refused add.
struct DomainForm {
  std::string name;
  bool localDelivery = true;
};
struct MailboxForm {
  std::string address;
  bool localInbox = true;
  std::string forwardTo;
  bool keepLocalCopy = false;
};
struct AliasForm {
  std::string address;
  std::string destinations;
};

View domainsView(const PageBase& page, const config::Root& root, const std::string& err,
                 const std::string& msg, const DomainForm& form);
// What each mailbox holds, in the order of the document's mailboxes; the
// columns appear only when given (server.mailbox_format set).
struct MailboxFill {
  int64_t messages = 0;
  int64_t bytes = 0;
  bool complete = true;  // false: counting stopped early, figures are a floor
};
// The Sending column of a mailbox that sends as usual.
inline constexpr std::string_view kSendingAllowed = "yes";
// sending: each mailbox's sending state ("suspended", "limited (...)"), in
// document order; none: no Sending column (no limits, no mailbox stopped).
View mailboxesView(const PageBase& page, const config::Root& root, const std::string& err,
                   const std::string& msg, const MailboxForm& form,
                   const std::optional<std::vector<MailboxFill>>& fill = std::nullopt,
                   const std::optional<std::vector<std::string>>& sending = std::nullopt);
View aliasesView(const PageBase& page, const config::Root& root, const std::string& err,
                 const std::string& msg, const AliasForm& form);

// snap is null without a certificate manager (HasCM false).
View certsView(const PageBase& page, const certmanager::Snapshot* snap, const std::string& err,
               const std::string& msg);
// checked: the live check was asked for (the page grows its column);
// live: that check of the same records, in the same order (null: it could
// not be made, no resolver); msg: a flash line.
View dnsSetupView(const PageBase& page, const std::vector<control::DNSRecord>& records,
                  const std::vector<control::LiveRecord>* live = nullptr,
                  const std::string& msg = "", bool checked = false);

View advancedYAMLView(const PageBase& page, const std::string& yaml);

View devInboxView(const PageBase& page, const std::vector<std::string>& mailboxes,
                  const std::string& sel, const std::vector<std::string>& files);
View devOutboxView(const PageBase& page, const std::vector<std::string>& files);
struct RawMessage {
  std::optional<std::string> err, meta, body;
};
View devRawView(const PageBase& page, const RawMessage& raw);

}  // namespace postern::admin
