// A message arriving over SMTP, from DATA to the reply: the session streams
// the pieces in as it reads them, then awaits Accept, the one intake step:
// finish the file, ask the content filter, edit the header, commit to the
// queue, log the acceptance. Whatever touches files runs on the blocking
// pool, whose work holds the Arrival by shared ownership, so nothing goes
// away under it when the session ends mid-step. One step at a time; not
// thread-safe. Failures come back as the Outcome the client is told.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "cleanup/accept.h"
#include "message/meta.h"

namespace postern::base {
class BlockingPool;
class Logger;
}  // namespace postern::base
namespace postern::config {
class Config;
}
namespace postern::queue {
class Repository;
}
namespace postern::router {
class Router;
}

namespace postern::cleanup {

// What the session knows when DATA begins: its client and the transaction.
struct SessionFacts {
  std::string Remote;  // the client as the session logs it: "192.0.2.1:4711"
  // Unmapped from ::ffff:; none when the address could not be read.
  std::optional<boost::asio::ip::address> Client;
  std::string Helo;  // the argument of HELO or EHLO
  bool Ehlo = false;
  bool TLS = false;
  std::string User;  // the mailbox logged in; empty when none
  message::Envelope Envelope;
};

// What becomes of the message, for the session's reply and counters.
struct Outcome {
  enum class Kind {
    Queued,   // on disk under QueueID
    Refused,  // the content filter refused it (Reply); nothing was queued
    Failed,   // it could not be queued; logged as enqueue_failed
  };
  Kind What = Kind::Failed;
  std::string QueueID{};
  std::string Reply{};  // one line, without CR LF
};

class Arrival : public std::enable_shared_from_this<Arrival> {
 public:
  // Holds cfg and rt for as long as any step may read them; q, log and
  // pool must outlive it. No I/O happens here.
  Arrival(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const router::Router> rt,
          const queue::Repository& q, base::Logger& log, base::BlockingPool& pool,
          SessionFacts facts);
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // The bytes read and not yet written, dot-unstuffed: the session's
  // reader fills it, Write and Accept empty it.
  std::string& Piece() { return piece_; }
  // One full piece into the queue file, in one trip to the pool.
  boost::asio::awaitable<void> Write();
  // DATA failed or grew too big: nothing of the message stays on disk.
  boost::asio::awaitable<void> Abandon();
  // The intake step, after the last piece. Loses the message unless it
  // reports Queued, which it does only once the message survives a crash.
  boost::asio::awaitable<Outcome> Accept();

 private:
  // What the content filter makes of the finished file: a refusal's reply
  // line (empty: keep it) and the header edit a kept one gets.
  struct Filtered;
  bool filtered() const;
  boost::asio::awaitable<Filtered> askFilter();
  AcceptOptions options() const;

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<const router::Router> rt_;
  base::Logger& log_;
  base::BlockingPool& pool_;
  const SessionFacts facts_;
  Intake intake_;
  std::string piece_;
};

}  // namespace postern::cleanup
