// The key tables of the YAML document: each section's keys once, in the
// order they are written, walked by both reading and writing. A new block
// keeps its table and its two walks in its own <feature>_keys.cpp (using
// yaml_read.h and yaml_write.h), called once from each walk of yaml.cpp.
// Internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"

namespace postern::config::yamlio {

// Each section's keys once, in the order they are written: the one list
// both reading and writing walk, so a key cannot be read but not saved.
enum class Written {
  Always,
  // Only when the file set it (a non-empty string, a set optional, a true
  // switch): a file that never had the key saves exactly as before.
  WhenSet,
};

template <class Section>
struct Field {
  const char* key;
  std::variant<std::string Section::*, bool Section::*, std::optional<bool> Section::*,
               int64_t Section::*, std::vector<std::string> Section::*>
      member;
  Written written = Written::Always;
};

inline const Field<ServerYAML> kServer[] = {
    {"hostname", &ServerYAML::Hostname},
    {"listen", &ServerYAML::Listen},
    {"submission_listen", &ServerYAML::SubmissionListen},
    {"smtps_listen", &ServerYAML::SmtpsListen},
    {"queue_path", &ServerYAML::QueuePath},
    {"data_path", &ServerYAML::DataPath},
    {"max_message_size", &ServerYAML::MaxMessageSize},
    {"concurrency", &ServerYAML::Concurrency},
    {"qmgr_scan_interval", &ServerYAML::QMGRScanInterval},
    {"max_queue_lifetime", &ServerYAML::MaxQueueLifetime, Written::WhenSet},
    {"relay_allowed", &ServerYAML::RelayAllowed},
    {"dev_mode", &ServerYAML::DevMode},
    {"submission_auth", &ServerYAML::SubmissionAuth, Written::WhenSet},
    {"trace_headers", &ServerYAML::TraceHeaders, Written::WhenSet},
    {"smtp_extensions", &ServerYAML::SMTPExtensions, Written::WhenSet},
    {"queue_admin", &ServerYAML::QueueAdmin, Written::WhenSet},
    {"outbound_tls", &ServerYAML::OutboundTLS, Written::WhenSet},
    {"bounce_notices", &ServerYAML::BounceNotices, Written::WhenSet},
    {"metrics", &ServerYAML::Metrics, Written::WhenSet},
    {"deliver_at_once", &ServerYAML::DeliverAtOnce, Written::WhenSet},
    {"mailbox_format", &ServerYAML::MailboxFormat, Written::WhenSet},
    {"imap_passwd_file", &ServerYAML::IMAPPasswdFile, Written::WhenSet},
    {"mailbox_transport", &ServerYAML::MailboxTransport, Written::WhenSet},
    {"lmtp_address", &ServerYAML::LMTPAddress, Written::WhenSet},
    {"unified_log", &ServerYAML::UnifiedLog, Written::WhenSet},
};

inline const Field<TLSYAML> kTLS[] = {
    {"enabled", &TLSYAML::Enabled},
    {"mode", &TLSYAML::Mode},
    {"cert_file", &TLSYAML::CertFile},
    {"key_file", &TLSYAML::KeyFile},
    {"reload_on_change", &TLSYAML::ReloadOnChange},
    {"reload_poll_interval", &TLSYAML::ReloadPollInterval},
    {"auto_tls", &TLSYAML::AutoTLS},
    {"email", &TLSYAML::Email},
    {"directory_url", &TLSYAML::DirectoryURL},
    {"staging", &TLSYAML::Staging},
    {"challenge", &TLSYAML::Challenge},
    {"cert_store", &TLSYAML::CertStore},
    {"domains", &TLSYAML::Domains},
    {"acme_http_listen", &TLSYAML::ACMEHTTPListen},
};

inline const Field<DevModeBlockYAML> kDevMode[] = {
    {"enabled", &DevModeBlockYAML::Enabled},
    {"smtp_listen", &DevModeBlockYAML::SmtpListen},
    {"http_listen", &DevModeBlockYAML::HTTPListen},
    {"disable_real_outbound", &DevModeBlockYAML::DisableRealOutbound},
    {"allow_real_outbound", &DevModeBlockYAML::AllowRealOutbound},
    {"seed_demo_data", &DevModeBlockYAML::SeedDemoData},
    {"demo_domains", &DevModeBlockYAML::DemoDomains},
};

inline const Field<AdminYAML> kAdmin[] = {
    {"enabled", &AdminYAML::Enabled},
    {"listen_http", &AdminYAML::ListenHTTP},
    {"listen_https", &AdminYAML::ListenHTTPS},
    {"base_hosts", &AdminYAML::BaseHosts},
    {"username", &AdminYAML::Username},
    {"password_hash", &AdminYAML::PasswordHash},
};

// Optional blocks: present only when the file has them.
inline const Field<RelayHostYAML> kRelayHost[] = {
    {"address", &RelayHostYAML::Address},
    {"tls", &RelayHostYAML::TLS, Written::WhenSet},
    {"tls_verify", &RelayHostYAML::TLSVerify, Written::WhenSet},
    {"username", &RelayHostYAML::Username, Written::WhenSet},
    {"password_file", &RelayHostYAML::PasswordFile, Written::WhenSet},
};

inline const Field<SRSYAML> kSRS[] = {
    {"domain", &SRSYAML::Domain},
    {"secret_file", &SRSYAML::SecretFile},
};

inline const Field<SpamFilterYAML> kSpamFilter[] = {
    {"rspamd_url", &SpamFilterYAML::RspamdURL},
    {"timeout", &SpamFilterYAML::Timeout, Written::WhenSet},
    {"on_error", &SpamFilterYAML::OnError, Written::WhenSet},
    {"skip_authenticated", &SpamFilterYAML::SkipAuthenticated, Written::WhenSet},
};

// List items.
inline const Field<DomainYAML> kDomain[] = {
    {"name", &DomainYAML::Name},
    {"local_delivery", &DomainYAML::LocalDelivery},
};

inline const Field<DKIMKeyYAML> kDKIMKey[] = {
    {"selector", &DKIMKeyYAML::Selector},
    {"key_file", &DKIMKeyYAML::KeyFile},
    {"algorithm", &DKIMKeyYAML::Algorithm, Written::WhenSet},
    {"retired", &DKIMKeyYAML::Retired, Written::WhenSet},
    {"pending", &DKIMKeyYAML::Pending, Written::WhenSet},
};

inline const Field<MailboxYAML> kMailbox[] = {
    {"address", &MailboxYAML::Address},
    {"local_inbox", &MailboxYAML::LocalInbox},
    {"forward_to", &MailboxYAML::ForwardTo},
    {"keep_local_copy", &MailboxYAML::KeepLocalCopy},
    {"password_hash", &MailboxYAML::PasswordHash, Written::WhenSet},
    {"sending", &MailboxYAML::Sending, Written::WhenSet},
    {"quota", &MailboxYAML::Quota, Written::WhenSet},
};

inline const Field<AliasYAML> kAlias[] = {
    {"address", &AliasYAML::Address},
    {"destinations", &AliasYAML::Destinations},
};

}  // namespace postern::config::yamlio
