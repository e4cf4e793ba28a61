// The pure pieces of the control API, shared by its handlers and tests:
// the guard's checks, path and body decoding, the JSON replies and the
// mapping of control errors to status codes. Nothing here does I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "queue/actions.h"
#include "queue/inspect.h"

namespace postern::config {
class Config;
struct Root;
}  // namespace postern::config

namespace postern::queue {
class Repository;
}

namespace postern::controlapi {

// ---- settings ----------------------------------------------------------

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:8081";

struct Settings {
  bool Enabled = false;  // MAILCONTROL_ENABLED is "true" in any case
  std::string Addr;      // MAILCONTROL_HTTP_ADDR, or the default when blank
  std::string Token;     // MAILCONTROL_TOKEN; empty: no token required
};

// Reads the three variables, each trimmed.
Settings ReadSettings();

// ---- guard -------------------------------------------------------------

// True for IPv4 127.0.0.0/8, IPv6 ::1 and IPv4-mapped forms of 127/8, given
// as "ip:port", "[ip]:port" or a bare address; anything unparsable is false.
bool remoteIsLoopback(std::string_view remote);

// The first Authorization value (nullopt when there is none) against the
// configured token: "Bearer " is dropped when present, blanks trimmed, then
// the rest must equal the token, compared in constant time.
bool tokenAccepted(const std::optional<std::string_view>& authorization, std::string_view token);

// ---- requests ----------------------------------------------------------

// The name or address after a route prefix: outer "/" and blanks removed,
// inner slashes and letter case kept.
std::string pathRemainder(std::string_view path, std::string_view prefix);

struct DomainRequest {
  std::optional<bool> LocalDelivery;  // absent or null: true
};

struct MailboxRequest {
  std::string DeliveryMode;
  bool LocalInbox = false;
  std::vector<std::string> ForwardTo;
  bool KeepLocalCopy = false;
  // The submission password in clear, hashed before anything keeps it;
  // absent or null: the stored password stays; "": it is removed.
  std::optional<std::string> Password;
};

// Both read one JSON value from the start of body (what follows it is not
// looked at), match member names without regard to case, ignore unknown
// members and let null leave a member as it was. Bad syntax, a value that
// is not an object, or a member of the wrong type is an error whose text is
// meant for the client. A blank body is a domain request with nothing in
// it, but an error for a mailbox.
base::Result<DomainRequest> decodeDomainRequest(std::string_view body);
struct AliasRequest {
  std::vector<std::string> Destinations;
};
// {"destinations": ["a@b", ...]}; a blank body, like a missing list, is an
// alias with no destinations (which the control service refuses).
base::Result<AliasRequest> decodeAliasRequest(std::string_view body);

// "password" is read whether or not submission logins are on: an IMAP-only
// setup (server.imap_passwd_file) needs the same stored hash.
base::Result<MailboxRequest> decodeMailboxRequest(std::string_view body);

// ---- replies -----------------------------------------------------------

// The local domain list of the status reply: the document's local-delivery
// domains in file order (trimmed, case kept), else the compiled ones.
std::vector<std::string> currentLocalDomains(const config::Root* root, const config::Config* cfg);

// Compact JSON, "<", ">" and "&" escaped; no final newline (the reply adds it).
std::string healthJSON();
std::string statusJSON(const control::Status& st, std::string_view hostname,
                       const std::vector<std::string>& localDomains,
                       const std::vector<control::DNSRecord>& hints);
std::string dnsHintsJSON(std::string_view hostname, const std::vector<control::DNSRecord>& records);
std::string domainUpsertJSON(std::string_view domain, bool localDelivery);
std::string mailboxUpsertJSON(std::string_view mailbox);
std::string applyJSON();
// The document's lists: {"domains": [{"localDelivery", "name"}]},
// {"mailboxes": [{"address", "forwardTo", "hasPassword", "keepLocalCopy",
// "localInbox"}]} (never the hash itself), {"aliases": [{"address",
// "destinations"}]}; entries as the file holds them, in file order.
std::string domainsJSON(const config::Root& root);
std::string mailboxesJSON(const config::Root& root);
std::string aliasesJSON(const config::Root& root);
std::string aliasUpsertJSON(std::string_view alias);
std::string deletedJSON(std::string_view what);
// A key made: algorithm, domain, name (of the TXT record), ok, pending
// (only when true: an older key signs until this one is activated),
// record, selector and strings (the record in the 255-byte strings DNS
// carries).
std::string dkimKeyJSON(const control::DKIMKeyMade& made);
// A key removed or activated: domain, ok, selector.
std::string dkimSelectorJSON(std::string_view domain, std::string_view selector);
// The DNS check: hostname and records, each a DNS record object followed by
// Verdict, Live (what DNS answers now) and, when unchecked or different,
// Error (why, or what this server expected instead).
std::string dnsCheckJSON(std::string_view hostname, const std::vector<control::LiveRecord>& live);
// The optional body of POST /v1/domains/<d>/dkim: "selector", "algorithm".
struct DKIMRequest {
  std::string Selector;
  std::string Algorithm;
};
base::Result<DKIMRequest> decodeDKIMRequest(std::string_view body);
// The optional body of POST /v1/domains/<d>/dkim/<s>/activate: "force"
// (a boolean) activates without looking at DNS.
base::Result<bool> decodeDKIMActivate(std::string_view body);

// The metrics page in the Prometheus text format: reception and delivery
// counters, the queue's sizes (queue may be null) and the certificate's
// days remaining (cfg may be null). Lists directories: blocking.
std::string metricsPage(const queue::Repository* queue, const config::Config* cfg);

// 409, 400, 404, 424, or 500 for everything else.
int statusCodeForControlErr(const base::Error& err);
// The same for the alias routes and the removals, which can meet what the
// routes above never do: an alias missing (404), duplicate or clashing
// with a mailbox (409), without destinations (400), and something still in
// use (409).
int statusCodeForEditErr(const base::Error& err);

// ---- queue (on with server.queue_admin) ----------------------------------

inline constexpr size_t kQueuePageDefault = 100;
inline constexpr size_t kQueuePageMax = 1000;

struct QueueQuery {
  std::vector<queue::State> States;  // in queue order, no repeats
  size_t Offset = 0;
  size_t Limit = kQueuePageDefault;
};

// The listing's query: "state" (names separated by commas, the key may
// repeat; all four when absent), "offset", "limit" (1 to kQueuePageMax).
// The error's text is meant for the client.
base::Result<QueueQuery> parseQueueQuery(std::string_view rawQuery);

std::string queueListJSON(const queue::Listing& listing, const QueueQuery& query);
std::string queueDetailJSON(const queue::Detail& detail);
std::string queueRetryJSON(std::string_view id, queue::RetryOutcome outcome);
std::string queueRetryAllJSON(size_t madeDue);
std::string queueDeleteJSON(std::string_view id, queue::State was);

// The status code and fixed text of a queue error: 400, 404, 409, or 500
// "queue error" for failures of the file system.
std::pair<int, std::string> queueErrorReply(const base::Error& err);

}  // namespace postern::controlapi
