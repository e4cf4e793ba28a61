// The configuration of postern: the YAML document (Root and its sections),
// the compiled record the running system uses (Config), and the shared
// Loaded record that ties a file path to both. A compiled Config is never
// changed after compilation; a change means compiling again and swapping.
// Errors are values; their texts are part of the operator interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/catcher.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::certmanager {
class Manager;
}

namespace postern::base {
class Logger;
}

namespace postern::config {

// ---- The YAML document -------------------------------------------------

struct ServerYAML {
  std::string Hostname;
  std::string Listen;
  std::string SubmissionListen;
  std::string SmtpsListen;
  std::string QueuePath;
  std::string DataPath;
  int64_t MaxMessageSize = 0;
  int64_t Concurrency = 0;
  std::string QMGRScanInterval;
  // How long a message may wait for delivery; empty: the default. Written
  // back only when set, so a file without it saves as it was.
  std::string MaxQueueLifetime;
  bool RelayAllowed = false;
  bool DevMode = false;
  // Optional switches beyond the base server; each is written back only
  // when the file sets it, so a file without them saves as it was.
  // AUTH PLAIN/LOGIN (under TLS) on the submission and implicit-TLS
  // listeners, required there before MAIL.
  std::optional<bool> SubmissionAuth;
  // A Received: line on every accepted message; Return-Path: and
  // Delivered-To: on mailbox copies.
  std::optional<bool> TraceHeaders;
  // 8BITMIME, PIPELINING, ENHANCEDSTATUSCODES and checked MAIL/RCPT
  // parameters inbound; SIZE= and BODY=8BITMIME declared outbound.
  std::optional<bool> SMTPExtensions;
  // The queue pages of the console and the /v1/queue routes of the control
  // API. Written back only when true, so a file without it saves as it was.
  bool QueueAdmin = false;
  // Optional keys beyond the base schema, written back only when set.
  // "may" (STARTTLS towards exchangers that offer it) or "none"; empty: absent.
  std::string OutboundTLS;
  // Delivery status notifications to the sender of a bounced message.
  std::optional<bool> BounceNotices;
  // GET /metrics on the control API.
  std::optional<bool> Metrics;
  // Each durable enqueue wakes the queue manager, so delivery starts at
  // once instead of at its next scan.
  std::optional<bool> DeliverAtOnce;
  // Every log line of the process, the certificate manager's too, is one
  // JSON object on standard output.
  std::optional<bool> UnifiedLog;
  // "eml" (one <queue id>.eml per message, the default) or "maildir" (a
  // Maildir below each mailbox directory); empty: absent.
  std::string MailboxFormat;
  // A Dovecot passwd-file of the mailboxes with a password, rewritten at
  // start-up and at every save; empty: none.
  std::string IMAPPasswdFile;
};

struct TLSYAML {
  bool Enabled = false;
  std::string Mode;
  std::string CertFile;
  std::string KeyFile;
  bool ReloadOnChange = false;
  std::string ReloadPollInterval;
  bool AutoTLS = false;
  std::string Email;
  std::string DirectoryURL;
  bool Staging = false;
  std::string Challenge;
  std::string CertStore;
  std::vector<std::string> Domains;
  std::string ACMEHTTPListen;
};

struct DevModeBlockYAML {
  bool Enabled = false;
  std::string SmtpListen;
  std::string HTTPListen;
  bool DisableRealOutbound = false;
  bool AllowRealOutbound = false;
  bool SeedDemoData = false;
  std::vector<std::string> DemoDomains;
};

struct AdminYAML {
  bool Enabled = false;
  std::string ListenHTTP;
  std::string ListenHTTPS;
  std::vector<std::string> BaseHosts;
  std::string Username;
  std::string PasswordHash;
};

// One DKIM signing key of a hosted domain (domains[].dkim). The file holds
// the private key in PEM; the console and the API make both.
struct DKIMKeyYAML {
  std::string Selector;
  std::string KeyFile;
  // "rsa" (also when empty) or "ed25519"; written back only when set.
  std::string Algorithm;
  // A replaced key: it signs nothing, and its DNS record stays on the DNS
  // page until the operator removes the entry. Written back only when true.
  bool Retired = false;
  // A new key waiting for its DNS record: it signs nothing yet, the key it
  // replaces signs on until the operator activates it. Written back only
  // when true; an entry without it signs as it always did.
  bool Pending = false;

  // Whether this key signs mail now.
  bool Signs() const { return !Retired && !Pending; }

  friend bool operator==(const DKIMKeyYAML&, const DKIMKeyYAML&) = default;
};

struct DomainYAML {
  std::string Name;
  bool LocalDelivery = false;
  // Optional; written back only when the domain has keys (one key as a
  // mapping, several as a list).
  std::vector<DKIMKeyYAML> DKIM{};
};

struct MailboxYAML {
  std::string Address;
  bool LocalInbox = false;
  std::vector<std::string> ForwardTo;
  bool KeepLocalCopy = false;
  // bcrypt hash of the mailbox's submission password; empty: none (the
  // mailbox cannot authenticate). Written back only when set.
  std::string PasswordHash{};
};

struct AliasYAML {
  std::string Address;
  std::vector<std::string> Destinations;
};

// Where relayed and forwarded copies go instead of the recipients' MX.
// Optional block; each key is written back only when the file set it.
struct RelayHostYAML {
  std::string Address;   // "host", "host:port", "[ip]" or "[ip]:port"; port 587 when absent
  std::string TLS;       // "required" (the default when empty) or "may"
  std::optional<bool> TLSVerify;  // false: the certificate is not checked
  std::string Username;
  std::string PasswordFile;  // the password itself never goes into the document
};

// Sender rewriting for forwarded copies. Optional block.
struct SRSYAML {
  std::string Domain;
  std::string SecretFile;
};

// The content filter asked before a message is acknowledged. Optional
// block; each key but rspamd_url is written back only when the file set it.
struct SpamFilterYAML {
  std::string RspamdURL;           // "http://127.0.0.1:11333"
  std::string Timeout;             // the whole check; "10s" when empty
  std::string OnError;             // "accept" (the default when empty) or "tempfail"
  std::optional<bool> SkipAuthenticated;  // true when absent
};

// The document root: the editable truth that the control service saves.
struct Root {
  ServerYAML Server;
  TLSYAML TLS;
  DevModeBlockYAML DevMode;
  AdminYAML Admin;
  // Optional blocks: absent unless the file has them (written back only then).
  std::optional<RelayHostYAML> RelayHost;
  std::optional<SRSYAML> SRS;
  std::optional<SpamFilterYAML> SpamFilter;
  CatcherKeysYAML Catcher;  // catcher: and dev_release:
  std::vector<DomainYAML> Domains;
  std::vector<MailboxYAML> Mailboxes;
  std::vector<AliasYAML> Aliases;
};

// A key of the document that the schema does not know: Path is where it
// stands ("server.bounce_notice", "mailboxes[2].passwd"), Line 1-based (0
// when unknown). The document still loads; the key is ignored.
struct UnknownKey {
  std::string Path;
  int Line = 0;
};

// ---- The compiled record -------------------------------------------------

// The defaults compilation fills in for values the file leaves empty (or
// sets to zero or less); the one place they are written down.
inline constexpr int64_t kDefaultMaxMessageBytes = 10485760;  // 10 MiB
inline constexpr int64_t kDefaultConcurrency = 4;
inline constexpr base::Duration kDefaultScanInterval = std::chrono::seconds(2);
inline constexpr int64_t kDefaultRetryInitialSeconds = 60;
inline constexpr int64_t kDefaultRetryMaxSeconds = 3600;
inline constexpr double kDefaultRetryFactor = 2.0;
inline constexpr std::string_view kDefaultMaxQueueLifetime = "120h";
inline constexpr base::Duration kDefaultMaxQueueLifetimeDuration = std::chrono::hours(120);

// Outbound STARTTLS: None speaks plain SMTP only (the default); May upgrades
// when the exchanger offers it, without verifying its certificate.
enum class OutboundTLSMode { None, May };

// How local mailboxes are kept: EML writes <queue id>.eml files into the
// mailbox directory; Maildir delivers into its Maildir/ for an IMAP server.
enum class MailboxFormat { EML, Maildir };

// The back-off of the queue manager; the file has no key for it.
struct RetryPolicy {
  int64_t InitialSeconds = kDefaultRetryInitialSeconds;
  int64_t MaxSeconds = kDefaultRetryMaxSeconds;
  double Factor = kDefaultRetryFactor;
};

struct AdminSettings {
  std::string ListenHTTP;
  std::string ListenHTTPS;
  std::vector<std::string> BaseHosts;
  std::string Username;
  std::string PasswordHash;  // the bytes of a bcrypt hash; empty when none
  std::string PlainSecret;   // from MAILADMIN_PASSWORD, only when no hash

  // bcrypt verification when a hash is set, else a constant-time compare
  // with PlainSecret. Blocks for the hash's cost: call it off the network thread.
  bool CheckAdminPassword(std::string_view password) const;
};

struct DevUI {
  std::string Listen;
};

inline constexpr uint16_t kDefaultRelayPort = 587;

// The compiled relay_host block.
struct RelayHost {
  std::string Address;  // as configured, trimmed: what the console shows
  std::string Host;     // a name, or an IP address without brackets
  uint16_t Port = kDefaultRelayPort;
  bool TLSRequired = true;  // tls: required (else may)
  // The certificate must name Host and chain to a trusted root. tls_verify
  // as given; when absent, on with tls: required and off with tls: may.
  bool TLSVerify = true;
  std::string Username;     // empty: no AUTH
  // Read from password_file at every compilation; never logged or shown.
  std::string Password;
};

// The compiled srs block.
struct SRSSettings {
  std::string Domain;  // lower-cased
  std::string Secret;  // read from secret_file; never logged or shown
};

inline constexpr std::chrono::milliseconds kDefaultSpamFilterTimeout{10'000};

// The compiled spam_filter block.
struct SpamFilterSettings {
  std::string URL;  // http://host[:port], trimmed, without a trailing "/"
  std::chrono::milliseconds Timeout = kDefaultSpamFilterTimeout;
  bool TempfailOnError = false;   // on_error: tempfail
  bool SkipAuthenticated = true;  // a logged-in client's mail is not checked
};

class Config {
 public:
  std::string Hostname;
  std::string ListenAddr;
  std::string SubmissionListenAddr;
  std::string QueueDir;
  std::string DataPath;
  int64_t MaxMessageBytes = 0;
  int64_t DeliverConcurrency = 0;
  std::string QMGRScanInterval;
  // A message not delivered this long after its creation is bounced; the
  // text is the value as configured, for the bounce's last error.
  base::Duration MaxQueueLifetime = kDefaultMaxQueueLifetimeDuration;
  std::string MaxQueueLifetimeText{kDefaultMaxQueueLifetime};
  RetryPolicy Retry;
  OutboundTLSMode OutboundTLS = OutboundTLSMode::None;
  // server.outbound_tls was given at all: delivery log lines then name the
  // TLS version used.
  bool OutboundTLSSet = false;
  // server.bounce_notices: a bounced message gets a notice to its sender.
  bool BounceNotices = false;
  // server.metrics: the control API answers GET /metrics.
  bool Metrics = false;
  bool RelayAllowed = false;
  bool DevMode = false;
  // The optional switches of ServerYAML; false when absent.
  bool SubmissionAuth = false;
  bool TraceHeaders = false;
  bool SMTPExtensions = false;
  bool QueueAdmin = false;  // server.queue_admin
  bool DeliverAtOnce = false;  // server.deliver_at_once
  bool UnifiedLog = false;  // server.unified_log
  MailboxFormat MailboxStore = MailboxFormat::EML;  // server.mailbox_format
  // server.mailbox_format was given at all: the console then counts what
  // each mailbox holds.
  bool MailboxFormatSet = false;
  std::string IMAPPasswdFile;  // server.imap_passwd_file, trimmed; empty: none
  bool DisableRealOutbound = false;
  // relay_host: every relayed and forwarded copy goes there. None: each
  // recipient domain's exchangers.
  std::optional<RelayHost> Relay;
  // srs: forwarded copies get an SRS0 sender; bounces to one are reversed.
  std::optional<SRSSettings> SRS;
  // spam_filter: every message is checked before its 250. Null: never.
  std::shared_ptr<const SpamFilterSettings> SpamFilter;
  CatcherSettings Catcher;  // development mode: what is kept, where it may be released
  std::shared_ptr<boost::asio::ssl::context> InboundTLS;
  std::shared_ptr<certmanager::Manager> CertManager;
  std::string SMTPSListenAddr;
  std::vector<std::string> LocalDomains;
  std::optional<AdminSettings> Admin;
  std::optional<config::DevUI> DevUI;

  // Fresh copies of the routing lists, for building a router.
  std::vector<DomainYAML> DomainYAMLs() const { return domains_; }
  std::vector<MailboxYAML> MailboxYAMLs() const { return mailboxes_; }
  std::vector<AliasYAML> AliasYAMLs() const { return aliases_; }
  // The bcrypt hash of the mailbox whose address normalises to addr
  // (already normalised); empty when there is no such mailbox or it has no
  // password.
  std::string MailboxPasswordHash(std::string_view addr) const;
  // The parsed scan interval (2 s when empty or unparsable).
  base::Duration QMGRScanIntervalDuration() const { return qmgr_scan_interval_; }

  // The DKIM keys of a hosted domain (any case), retired ones included;
  // empty when it has none.
  const std::vector<DKIMKeyYAML>& DKIMKeys(std::string_view domain) const;
  // The lower-cased domains that have DKIM keys, retired ones counted.
  std::vector<std::string> DKIMDomains() const;
  // Some hosted domain has a key that signs (one not retired).
  bool HasDKIM() const { return dkimSigning_; }
  // The domain whose keys sign mail from domain: domain itself when it has
  // a key that signs; with parents, else its nearest parent domain that has
  // one (mail.example.org is signed as example.org); empty when none.
  std::string DKIMSigningDomain(std::string_view domain, bool parents = false) const;

 private:
  friend base::Result<Config> compileRoot(Root& root);
  base::Duration qmgr_scan_interval_{0};
  std::vector<DomainYAML> domains_;
  std::vector<MailboxYAML> mailboxes_;
  std::vector<AliasYAML> aliases_;
  std::map<std::string, std::vector<DKIMKeyYAML>, std::less<>> dkim_;  // lower-cased domain
  bool dkimSigning_ = false;
};

// ---- The shared record ---------------------------------------------------

// Loaded ties the file path to the current document and compiled record.
// Root and Config are immutable snapshots swapped under one lock; a reader
// copies the pointers and keeps a whole, consistent configuration even if a
// reload or a console edit swaps in a new one a moment later.
class Loaded {
 public:
  // unknown: the keys of the file the schema does not know (LoadYAML).
  Loaded(std::string path, std::shared_ptr<const Root> root, std::shared_ptr<const Config> cfg,
         std::vector<UnknownKey> unknown = {});
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  // Document and compiled record taken at one instant. Right after an
  // accepted edit the document is ahead of the compiled record until the
  // engine reloads; both are still each whole.
  struct View {
    std::shared_ptr<const config::Root> Root;
    std::shared_ptr<const config::Config> Config;
  };

  const std::string& Path() const { return path_; }
  // What the load that made this record did not understand; a reload reads
  // the file into a record of its own and reports from that.
  const std::vector<UnknownKey>& UnknownKeys() const { return unknown_; }
  std::shared_ptr<const Root> CurrentRoot() const;
  std::shared_ptr<const Config> CurrentConfig() const;
  View Current() const;
  // Swaps both at once (engine reload). Hold LockEdits() around the
  // read-change-swap that leads here.
  void Set(std::shared_ptr<const Root> root, std::shared_ptr<const Config> cfg);
  // Swaps the document only (the control service's accepted edits), and so
  // on purpose breaks the pair: an accepted edit is on disk and in the
  // document at once, while routing follows only when a front end applies
  // it (the engine's reload, which Sets both). Until then the document is
  // ahead of the compiled record (see View); each is still whole. Hold
  // LockEdits() likewise.
  void SetRoot(std::shared_ptr<const Root> root);

  // The one process-wide lock over changes of the document. Everyone who
  // changes it through this record takes it for the whole change: each
  // control service instance from copying the document to the swap, the
  // engine from reading the file to the swap. So two changes never
  // interleave and none is lost by a swap of an older document. Readers do
  // not need it; they take the immutable snapshots above. It is held across
  // file writes and compiles: take it off the network thread only.
  // Lock order: this lock, then the engine's locks, then the snapshot mutex.
  [[nodiscard]] std::unique_lock<std::mutex> LockEdits() const;

 private:
  const std::string path_;
  const std::vector<UnknownKey> unknown_;
  mutable std::mutex edits_;
  mutable std::mutex mu_;
  std::shared_ptr<const Root> root_;
  std::shared_ptr<const Config> config_;
};

// bcrypt: true when password matches hash ($2a$, $2b$ or $2y$). A
// malformed hash or a password with a NUL byte never matches; the final
// compare is constant-time. Blocks for the hash's cost (tens of ms): call
// it off the network thread. Thread-safe.
bool CheckBcrypt(std::string_view hash, std::string_view password);
// True for text shaped like a bcrypt hash: "$2a$", "$2b$" or "$2y$", a
// two-digit cost from 04 to 31, "$" and 53 characters of its alphabet.
bool IsBcryptHash(std::string_view hash);
// A new "$2b$" hash of password with cost kPasswordCost and a random salt.
// Fails with ErrUnusablePassword ("unusable password: <why>") for an empty
// password, one with a NUL byte or one longer than the 72 bytes bcrypt
// reads (a longer one would match by its prefix alone); with another error
// when bcrypt or the random source fails. Blocks like CheckBcrypt.
extern const base::Error ErrUnusablePassword;
inline constexpr int kPasswordCost = 10;
base::Result<std::string> HashPassword(std::string_view password);

// The one fixed error of the package: "nil loaded config".
extern const base::Error ErrNilDocument;

// Reads, parses and compiles a YAML file ("read config: <cause>", "parse
// yaml: <cause>", or the compile error unchanged).
base::Result<std::shared_ptr<Loaded>> LoadYAML(const std::string& path);

// Parses YAML text into a root (the "parse yaml: " prefix is the caller's).
// Keys the schema does not know are ignored; with unknown given, each is
// listed there in document order.
base::Result<Root> ParseYAML(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);
// Serialises a root: every schema key in schema order, indent spaces per
// level (the file is written with 2; the console's export shows 4).
std::string EncodeYAML(const Root& root, int indent = 2);

// Compiles a document as start-up and reloads do, without keeping it: the
// control service's trial of a changed root. May change the root
// (development block, demo seeding).
base::Result<Config> CompileTest(Root& root);

// Validates and writes the root atomically (temp file, fsync, rename, then
// a flush of the directory, so an acknowledged save survives a power loss).
base::Status SaveYAML(const std::string& path, const Root& root);

// The one address normalisation every component compares addresses with:
// trim; parse "Name <a@b>" forms; require "@"; lower-case.
base::Result<std::string> NormalizeAddressExported(std::string_view addr);
// One RFC 5322 mailbox, bare or "Name <local@domain>", comments allowed,
// lists and groups refused: the address as written ("malformed address:
// <why>" otherwise). Nothing is lower-cased.
base::Result<std::string> ParseMailbox(std::string_view text);

// The DKIM algorithm names the configuration accepts ("" reads as "rsa").
inline constexpr std::string_view kDKIMAlgorithmRSA = "rsa";
inline constexpr std::string_view kDKIMAlgorithmEd25519 = "ed25519";
// A DKIM selector as DNS needs it: dot-separated labels of letters, digits
// and inner hyphens, each at most 63 characters.
bool IsDKIMSelector(std::string_view selector);

// The optional features a compiled configuration switches on, by their
// key names ("relay_host", "srs", "trace_headers", ...), in a fixed order.
std::vector<std::string> EnabledFeatures(const Config& cfg);

// One WARN "config_unknown_key" line per key (key, path, line): the file
// still loads, but whoever wrote bounce_notice meant something.
void LogUnknownKeys(base::Logger& log, const std::vector<UnknownKey>& keys);

// Development mode.
base::Result<std::shared_ptr<Loaded>> DevDefaults();
base::Status ApplyDevWithConfig(Loaded& ld);

}  // namespace postern::config
