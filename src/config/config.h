// The configuration of postern assembled: the YAML document (Root, made of
// the sections in the headers beside this one), the compiled record the
// running system uses (Config), and reading, compiling and saving them. A
// compiled Config is never changed after compilation; a change means
// compiling again and swapping. Errors are values; their texts are part of
// the operator interface. A unit that reads one section only includes that
// section's header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/address.h"
#include "config/catcher.h"
#include "config/admin.h"
#include "config/destinations.h"
#include "config/dev.h"
#include "config/dkim.h"
#include "config/lmtp.h"
#include "config/loaded.h"
#include "config/mailbox.h"
#include "config/password.h"
#include "config/relay.h"
#include "config/server.h"
#include "config/spam_filter.h"
#include "config/srs.h"
#include "config/tls.h"
#include "config/user_limits.h"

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
  std::optional<LimitsYAML> Limits;
  std::optional<DestinationsYAML> Destinations;
  CatcherKeysYAML Catcher;  // catcher: and dev_release:
  std::vector<DomainYAML> Domains;
  std::vector<MailboxYAML> Mailboxes;
  std::vector<AliasYAML> Aliases;
};

// ---- The compiled record -------------------------------------------------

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
  LMTPSettings LMTP;           // server.mailbox_transport, server.lmtp_address
  bool DisableRealOutbound = false;
  // relay_host: every relayed and forwarded copy goes there. None: each
  // recipient domain's exchangers.
  std::optional<RelayHost> Relay;
  // srs: forwarded copies get an SRS0 sender; bounces to one are reversed.
  std::optional<SRSSettings> SRS;
  // spam_filter: every message is checked before its 250. Null: never.
  std::shared_ptr<const SpamFilterSettings> SpamFilter;
  // limits and the mailboxes' sending keys. Null: no user is limited.
  std::shared_ptr<const SendingRules> Sending;
  // destinations: per-destination limits, grouping, fairness. Null: none.
  std::shared_ptr<const DestinationSettings> Destinations;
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
