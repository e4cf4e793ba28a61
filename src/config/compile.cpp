// Compilation of a document into the record the running system uses, and
// loading a document from a file. One pipeline serves start-up, every
// reload and every trial compile: development block, validation, defaults,
// certificate manager, final check, environment extras. The first failure
// ends it; its error is returned unchanged and nothing is left behind.
#include <memory>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "config/destinations_keys.h"
#include "config/internal.h"
#include "config/limits_keys.h"

namespace postern::config {

namespace {

// Turns a parsed document into an immutable-by-convention Config, or returns the first error.
// LoadYAML reads and parses the file and hands the root to compileRoot, which CompileTest calls
// directly. compileRoot copies the plain values, fills in defaults, lets each optional section
// compile itself into the same record, and then attaches the certificate manager. The order
// matters: the root may be changed by the development block first, and the final check needs the
// finished record.
std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Fills only what is empty or out of range, so it must run after the trimmed values and DevMode
// are in cfg. The development values come first: an empty listen address becomes ":2525" there and
// is no longer empty when ":25" is considered.
void applyDefaults(Config& cfg, base::Duration& scan_interval) {
  if (cfg.DevMode) {
    cfg.InboundTLS.reset();
    if (cfg.ListenAddr.empty()) cfg.ListenAddr = ":2525";
    if (cfg.QueueDir.empty()) cfg.QueueDir = "./queue";
    if (cfg.DataPath.empty()) cfg.DataPath = "./data";
  }
  if (cfg.ListenAddr.empty()) cfg.ListenAddr = ":25";
  if (cfg.QueueDir.empty()) cfg.QueueDir = "./queue";
  if (cfg.DataPath.empty()) cfg.DataPath = "./data";
  // Zero and negative numbers count as not given, so neither can be used to mean "unlimited".
  if (cfg.MaxMessageBytes <= 0) cfg.MaxMessageBytes = kDefaultMaxMessageBytes;
  if (cfg.DeliverConcurrency <= 0) cfg.DeliverConcurrency = kDefaultConcurrency;
  // A bad interval is not worth refusing a configuration over; a zero or
  // negative one would make the queue manager spin, so it falls back too.
  scan_interval = kDefaultScanInterval;
  if (!cfg.QMGRScanInterval.empty()) {
    auto parsed = base::ParseDuration(cfg.QMGRScanInterval);
    // A value that does not parse or is not positive leaves the default in place without an error.
    // ReplacedValues in check.cpp warns about these same cases, so the two conditions must change
    // together.
    if (parsed && *parsed > base::Duration::zero()) scan_interval = *parsed;
  }
  if (cfg.Retry.InitialSeconds <= 0) cfg.Retry.InitialSeconds = kDefaultRetryInitialSeconds;
  if (cfg.Retry.MaxSeconds <= 0) cfg.Retry.MaxSeconds = kDefaultRetryMaxSeconds;
  // A factor of 1 or less would never lengthen the wait between retries.
  if (cfg.Retry.Factor <= 1.0) cfg.Retry.Factor = kDefaultRetryFactor;
}

// Builds (does not start) a certificate manager when TLS is in use outside
// development mode. Compilation passes no logger: the manager then writes
// through the process default logger.
base::Status attachCertificateManager(const Root& root, Config& cfg, base::Logger* log) {
  cfg.InboundTLS.reset();
  cfg.CertManager.reset();
  if (isEffectiveDev(root) || !root.TLS.Enabled) return {};
  const TLSYAML& tls = root.TLS;
  certmanager::Options opts;
  opts.Mode = base::ToLower(base::TrimSpace(tls.Mode));
  // TLS that is enabled without a mode uses certificate files.
  if (opts.Mode.empty()) opts.Mode = "file";
  opts.FileCertFile = trimmed(tls.CertFile);
  opts.FileKeyFile = trimmed(tls.KeyFile);
  opts.FileReloadOnChange = tls.ReloadOnChange;
  // Without this key the manager's own default interval stays in opts. Unlike the queue scan
  // interval, a value that does not parse fails the compilation.
  if (const std::string interval = trimmed(tls.ReloadPollInterval); !interval.empty()) {
    auto parsed = base::ParseDuration(interval);
    if (!parsed) return base::FailWrap("tls.reload_poll_interval: ", parsed.error());
    opts.FilePollInterval = *parsed;
  }
  opts.ACMEEmail = trimmed(tls.Email);
  opts.ACMEDirectoryURL = trimmed(tls.DirectoryURL);
  opts.ACMEStaging = tls.Staging;
  opts.ACMECertStore = trimmed(tls.CertStore);
  opts.ACMEDomains = tls.Domains;
  opts.ACMEChallenge = trimmed(tls.Challenge);
  opts.ACMEHTTPListen = trimmed(tls.ACMEHTTPListen);
  auto manager = certmanager::New(log, std::move(opts));
  if (!manager) return std::unexpected(manager.error());
  cfg.CertManager = std::move(*manager);
  // The TLS context comes from the manager, and cfg keeps both. With TLS off or in development
  // mode both stay null.
  cfg.InboundTLS = cfg.CertManager->TLSConfig();
  return {};
}

}  // namespace

// May change root, so a caller that needs the original must pass a copy. The Config is a local
// until the end, so a failure at any step hands out no partly compiled record.
base::Result<Config> compileRoot(Root& root) {
  // Comes before validation, so the values the development block puts into root are validated like
  // those from the file.
  applyDevBlock(root);
  if (auto st = validateYAML(root); !st) return std::unexpected(st.error());

  Config cfg;
  const ServerYAML& s = root.Server;
  cfg.Hostname = trimmed(s.Hostname);
  cfg.ListenAddr = trimmed(s.Listen);
  cfg.SubmissionListenAddr = trimmed(s.SubmissionListen);
  cfg.SMTPSListenAddr = trimmed(s.SmtpsListen);
  cfg.QueueDir = trimmed(s.QueuePath);
  cfg.DataPath = trimmed(s.DataPath);
  cfg.QMGRScanInterval = trimmed(s.QMGRScanInterval);
  cfg.MaxMessageBytes = s.MaxMessageSize;
  cfg.DeliverConcurrency = s.Concurrency;
  cfg.RelayAllowed = s.RelayAllowed;
  cfg.SubmissionAuth = s.SubmissionAuth.value_or(false);
  cfg.TraceHeaders = s.TraceHeaders.value_or(false);
  cfg.SMTPExtensions = s.SMTPExtensions.value_or(false);
  cfg.QueueAdmin = s.QueueAdmin;
  cfg.DeliverAtOnce = s.DeliverAtOnce.value_or(false);
  cfg.UnifiedLog = s.UnifiedLog.value_or(false);
  cfg.Retry = RetryPolicy{};
  cfg.DevMode = isEffectiveDev(root);
  // The lists are copied, so the Config does not depend on root afterwards and LoadYAML can move
  // root away.
  cfg.domains_ = root.Domains;
  cfg.mailboxes_ = root.Mailboxes;
  cfg.aliases_ = root.Aliases;
  compileDKIM(root.Domains, cfg.dkim_, cfg.dkimSigning_);

  // The parsed interval goes straight into a private member, which compileRoot can reach as a
  // friend of Config.
  applyDefaults(cfg, cfg.qmgr_scan_interval_);
  // Validation has refused a lifetime that does not parse or is not positive.
  if (const std::string lifetime = trimmed(s.MaxQueueLifetime); !lifetime.empty()) {
    auto parsed = base::ParseDuration(lifetime);
    if (!parsed) return base::FailWrap("server.max_queue_lifetime: ", parsed.error());
    cfg.MaxQueueLifetime = *parsed;
    // The trimmed text is kept beside the parsed value. Without the key, both keep the defaults
    // set in Config and still agree.
    cfg.MaxQueueLifetimeText = lifetime;
  }
  compileDeliveryKeys(s, cfg);
  if (auto st = compileRelayKeys(root, cfg); !st) return std::unexpected(st.error());
  if (auto st = compileSpamFilter(root, cfg); !st) return std::unexpected(st.error());
  if (auto st = compileDestinations(root, cfg); !st) return std::unexpected(st.error());
  if (auto st = compileCatcherKeys(root.Catcher, cfg.Catcher); !st) return std::unexpected(st.error());
  compileMailboxKeys(s, cfg);
  compileLMTPKeys(s, cfg);
  if (auto st = compileUserLimits(root, cfg); !st) return std::unexpected(st.error());
  if (auto st = attachCertificateManager(root, cfg, nullptr); !st) {
    return std::unexpected(st.error());
  }
  if (cfg.DevMode) {
    cfg.InboundTLS.reset();
    cfg.CertManager.reset();
  }
  for (const auto& d : root.Domains) {
    // Trimmed and lower-cased, so " Example.ORG " is listed as "example.org". Domains without
    // local delivery are left out.
    if (d.LocalDelivery) cfg.LocalDomains.push_back(base::ToLower(base::TrimSpace(d.Name)));
  }
  // Runs on the record with defaults and every section in place, unlike validateYAML, which sees
  // the document. What applyRuntimeExtras adds afterwards is not covered by this check.
  if (auto st = validateConfig(cfg); !st) return std::unexpected(st.error());
  if (auto st = applyRuntimeExtras(root, cfg); !st) return std::unexpected(st.error());
  return cfg;
}

base::Result<Config> CompileTest(Root& root) { return compileRoot(root); }

// Normalises each stored address on every call, but compares addr as given, so an addr with
// capitals finds nothing. Stored addresses that do not normalise are skipped, and the first match
// decides.
std::string Config::MailboxPasswordHash(std::string_view addr) const {
  for (const auto& mb : mailboxes_) {
    auto n = NormalizeAddress(mb.Address);
    if (n && *n == addr) return std::string(base::TrimSpace(mb.PasswordHash));
  }
  return {};
}

base::Result<std::shared_ptr<Loaded>> LoadYAML(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::FailWrap("read config: ", text.error());
  // Unknown keys do not stop the load; they travel in Loaded so that the caller can report them.
  std::vector<UnknownKey> unknown;
  auto root = ParseYAML(*text, &unknown);
  if (!root) return base::FailWrap("parse yaml: ", root.error());
  auto cfg = compileRoot(*root);
  if (!cfg) return std::unexpected(cfg.error());
  // The root is moved only after compileRoot has finished with it, so Loaded holds the document as
  // compilation left it, development changes included. Root and Config are shared as const from
  // here on.
  return std::make_shared<Loaded>(path, std::make_shared<const Root>(std::move(*root)),
                                  std::make_shared<const Config>(std::move(*cfg)),
                                  std::move(unknown));
}

}  // namespace postern::config
