// The server section of the configuration: its YAML form, the defaults
// compilation fills in, and the small compiled types the queue manager and
// the senders read (retry policy, outbound TLS, mailbox format).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace postern::config {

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
  // "lmtp": mailbox copies go to the LMTP peer at lmtp_address; empty: absent.
  std::string MailboxTransport;
  std::string LMTPAddress;
};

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

}  // namespace postern::config
