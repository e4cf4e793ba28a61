// Intake: turns a received message into a queued one. The message streams
// into its queue file while the client sends it (Intake); at the end the
// display headers picked on the way, the router's delivery plan and the
// metadata record join it in incoming, durably. Everything here that
// touches files blocks: run it on the blocking pool. On success the message
// survives a crash and may be acknowledged; on failure nothing is left in
// the queue and the error says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "cleanup/trace.h"
#include "message/meta.h"
#include "message/parse.h"

namespace postern::base {
class Logger;
}
namespace postern::config {
class Config;
}
namespace postern::message {
struct HeaderEdit;
}
namespace postern::queue {
class Repository;
}
namespace postern::router {
class Router;
}

namespace postern::cleanup {

// What a session adds to a plain acceptance.
struct AcceptOptions {
  // When set, a Received: line naming the client goes on top of the stored
  // message (server.trace_headers).
  std::optional<cleanup::Trace> Trace;
  // The client logged in: its recipients in other domains are relayed even
  // where relaying is off.
  bool Authenticated = false;
  // The client is one we vouch for (logged in, or on loopback): when the
  // author's (From:) domain has a DKIM key, the copies that leave for other
  // servers are signed with it. Mail from anyone else never is, whatever
  // its From: says.
  bool Vouched = false;
  // Where a vouched-for message whose header block or From: cannot be read
  // is logged ("dkim_unsigned", once, at intake); null: not logged.
  base::Logger* Log = nullptr;
};

// One message on its way into the queue while it arrives: Write each piece
// as it comes, Finish with the last bytes, then Commit (queued) or Abandon
// (nothing left). The queue identifier is made and <id>.eml.tmp opened in
// incoming with the first bytes written, the trace line (when asked for)
// going in first as a piece of its own. A failed write drops the rest and
// is reported by Finish. Not thread-safe: one call at a time, each of them
// blocking. Whatever was written and not committed is removed when the
// Intake goes.
class Intake {
 public:
  // q, rt and cfg must outlive the intake. No I/O happens here.
  Intake(const queue::Repository& q, const router::Router& rt, const config::Config& cfg,
         message::Envelope env, AcceptOptions opts);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The next piece of the message, dot-unstuffed.
  void Write(std::string_view piece);
  // The last bytes. Afterwards the whole message (trace line included) is
  // in RawPath(), written but neither flushed nor visible to the queue: the
  // place for a check of the content, which may still Abandon it. Errors:
  // "rand: <cause>", "open temp: <cause>", "write temp: <cause>".
  base::Status Finish(std::string_view tail);
  // After Finish, before Commit: edit.Prefix goes on top of the message
  // (above the trace line) and the header fields edit.Remove names go, by
  // a streaming copy into a file beside it that then takes its place; the
  // display headers are read again from the result. Errors: "open temp:
  // %w", "read <path>: ...", "write temp: %w", "rename temp: %w"; the
  // message is gone then, and Commit fails with the same error.
  base::Status Edit(const message::HeaderEdit& edit);
  // After Finish: the delivery plan, the metadata record (with the
  // author's domain to sign for, see AcceptOptions::Vouched) and the
  // durable enqueue; returns the queue identifier. Errors: the router's plan error,
  // "no delivery actions for message (misconfigured router or empty
  // RCPT)", or the repository's enqueue error, each unchanged; the message
  // file is gone then.
  base::Result<std::string> Commit();
  // Removes what was written.
  void Abandon();

  // Empty until the first bytes are written.
  const std::string& QueueID() const { return id_; }
  // The message's bytes given so far (the trace line not counted).
  uint64_t MessageBytes() const { return bytes_; }
  // The bytes in the message file, the trace line counted.
  uint64_t RawBytes() const { return traceBytes_ + bytes_; }
  // The message file being written (readable through RawFd), while it is
  // neither committed nor abandoned.
  std::string RawPath() const;
  int RawFd() const;

 private:
  base::Status open();
  base::Status append(std::string_view bytes);
  // Picks the headers again from the written file, after an edit.
  base::Status rescanHeaders();
  // The header block as written (the trace line left out), read back from
  // the file up to its blank line.
  base::Result<std::string> headerBlock() const;
  // The author's domain to sign for, when the client is vouched for and
  // the configuration has keys; an unreadable header block is kept in
  // unsigned_ for the log.
  std::string dkimDomain();

  const queue::Repository& q_;
  const router::Router& rt_;
  const config::Config& cfg_;
  const message::Envelope env_;
  const AcceptOptions opts_;
  std::string id_;
  std::optional<base::TempFile> raw_;
  std::optional<base::Error> failed_;
  message::HeaderScanner headers_;
  std::size_t traceBytes_ = 0;
  uint64_t bytes_ = 0;
  bool finished_ = false;
  std::optional<base::Error> unsigned_;
};

// The whole message at once, through an Intake: returns the new queue
// identifier, with the errors of Finish and Commit.
base::Result<std::string> Accept(const queue::Repository& q, const router::Router& rt,
                                 const config::Config& cfg, const message::Envelope& env,
                                 std::string_view raw, const AcceptOptions& opts = {});

// Intake of a message this server writes itself (a delivery notice): the
// same plan and durable enqueue as Accept, under an identifier chosen
// beforehand (so that a retry after a crash writes the same message, never
// a second one) and with relaying open: a notice goes back to its sender
// wherever that is. dkimDomain, when not empty, signs its copies that
// leave. Errors as for Commit.
base::Status AcceptAs(const queue::Repository& q, const router::Router& rt,
                      const std::string& id, const message::Envelope& env, std::string_view raw,
                      std::string_view dkimDomain = {});

}  // namespace postern::cleanup
