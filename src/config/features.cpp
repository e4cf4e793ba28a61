// What a configuration switches on and what it did not understand, as
// start-up, reloads and -check report them: the optional features named by
// their keys (one list, so a new optional key is added in one place), and
// the log line of each unknown key.
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"

namespace postern::config {

std::vector<std::string> EnabledFeatures(const Config& cfg) {
  std::vector<std::string> on;
  const auto add = [&](bool set, const char* name) {
    if (set) on.emplace_back(name);
  };
  add(cfg.DevMode, "dev_mode");
  add(cfg.InboundTLS != nullptr, "tls");
  add(cfg.SubmissionAuth, "submission_auth");
  add(cfg.TraceHeaders, "trace_headers");
  add(cfg.SMTPExtensions, "smtp_extensions");
  add(cfg.OutboundTLS == OutboundTLSMode::May, "outbound_tls");
  add(cfg.BounceNotices, "bounce_notices");
  add(cfg.DeliverAtOnce, "deliver_at_once");
  add(cfg.UnifiedLog, "unified_log");
  add(cfg.QueueAdmin, "queue_admin");
  add(cfg.Metrics, "metrics");
  add(cfg.Relay.has_value(), "relay_host");
  add(cfg.SRS.has_value(), "srs");
  add(cfg.SpamFilter != nullptr, "spam_filter");
  add(cfg.Destinations != nullptr, "destinations");
  add(cfg.HasDKIM(), "dkim");  // some domain has a key that signs
  add(cfg.MailboxStore == MailboxFormat::Maildir, "maildir");
  add(!cfg.IMAPPasswdFile.empty(), "imap_passwd_file");
  add(cfg.Admin.has_value(), "admin");
  return on;
}

void LogUnknownKeys(base::Logger& log, const std::vector<UnknownKey>& keys) {
  for (const auto& k : keys) {
    const std::size_t dot = k.Path.rfind('.');
    const std::string key = dot == std::string::npos ? k.Path : k.Path.substr(dot + 1);
    log.Warn("config_unknown_key", {{"key", key}, {"path", k.Path}, {"line", k.Line}});
  }
}

}  // namespace postern::config
