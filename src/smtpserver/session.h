// One SMTP conversation on one connection, as a coroutine: reads command
// lines under the read deadline, lets Protocol decide, writes the replies
// under the write deadline, and streams DATA into its queue file through
// intake, handing each full piece to the blocking pool; "250 Queued" is
// written only after the message is on disk. Passwords are checked on a
// pool of their own, one at a time per client network and counted before
// the check; a SASL answer is never logged and is wiped once read. Idle
// cost: the socket, one 4096-byte buffer and this object; in DATA one
// piece buffer more. Owned by its coroutine; not thread-safe. Problems are
// logged, never thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/deadline.h"
#include "base/error.h"
#include "engine/manager.h"
#include "message/reader.h"
#include "smtpserver/protocol.h"
#include "smtpserver/timeouts.h"

namespace postern::base {
class BlockingPool;
class BoundedPool;
class Context;
class LoginLimiter;
class Logger;
}  // namespace postern::base
namespace postern::cleanup {
class Arrival;
struct SessionFacts;
}  // namespace postern::cleanup
namespace postern::queue {
class Repository;
}

namespace postern::limits {
class UserCounts;
}

namespace postern::smtpserver {

// Longest command line accepted, CR LF included.
inline constexpr std::size_t kMaxCommandLine = 4096;

class Session final : public message::ByteSource {
 public:
  // Where logins are counted and their passwords checked: the server's,
  // shared by all its sessions, and outliving them.
  struct Logins {
    base::LoginLimiter& limiter;
    base::BoundedPool& pool;
  };

  // implicitTLS: the listener's TLS settings when TLS starts with the first
  // byte (smtps), else null. submission: the submission or smtps listener.
  Session(engine::Snapshot snap, base::Logger& log, const queue::Repository& q,
          base::BlockingPool& pool, boost::asio::ip::tcp::socket sock,
          std::shared_ptr<boost::asio::ssl::context> implicitTLS, const Timeouts& timeouts,
          bool submission, Logins logins, limits::UserCounts* sendingCounts = nullptr);
  ~Session() override;

  // Runs the conversation to its end and closes the connection.
  boost::asio::awaitable<void> Serve(base::Context& ctx);

  boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;

  // The client's address as logged ("127.0.0.1:4711").
  const std::string& Remote() const { return remote_; }

 private:
  class RouterPolicy final : public RecipientPolicy {
   public:
    RouterPolicy(const router::Router& rt, const config::Config& cfg,
                 limits::UserCounts* sendingCounts)
        : rt_(rt), cfg_(cfg), sendingCounts_(sendingCounts) {}
    bool IsLocalDomain(std::string_view domain) const override;
    bool RecipientKnown(std::string_view addr) const override;
    bool SenderOwnedBy(std::string_view sender, std::string_view mailbox) const override;
    // Against srs of the configuration and today's date.
    srs::Reversed ReverseSRS(std::string_view addr) const override;
    // Against the sending limits of the configuration and the counts so far.
    std::string_view SendingRefusal(std::string_view mailbox, bool mail,
                                    std::size_t accepted) const override;
    // The mailbox's message is queued: it counts towards its limits.
    void Sent(std::string_view mailbox, std::size_t recipients) const;

   private:
    const router::Router& rt_;
    const config::Config& cfg_;
    limits::UserCounts* sendingCounts_;
  };

  base::Error ioError(std::string_view op, const boost::system::error_code& ec) const;

  boost::asio::awaitable<base::Status> readLine(std::string& line);
  boost::asio::awaitable<base::Status> write(std::string_view data);
  boost::asio::awaitable<base::Status> handshake(boost::asio::ssl::context& tls);
  // DATA after the 354 reply; false when the session must end.
  boost::asio::awaitable<bool> receiveMessage();
  // What intake needs to know of this session when DATA begins.
  cleanup::SessionFacts sessionFacts() const;
  // The intake step, then the reply it calls for.
  boost::asio::awaitable<void> enqueue(std::shared_ptr<cleanup::Arrival> in);
  boost::asio::awaitable<void> startTLS();
  // Waits d on the session's executor (the error pause).
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  // Checks the credentials the protocol holds, on the password pool, and
  // writes the outcome; a failure costs the client the failure delay.
  boost::asio::awaitable<void> authenticate();
  void close();
  // After our last reply: the client reads it before the connection ends.
  boost::asio::awaitable<void> hangUp();

  engine::Snapshot snap_;
  RouterPolicy policy_;
  base::Logger& log_;
  const queue::Repository& q_;
  base::BlockingPool& pool_;
  std::shared_ptr<boost::asio::ssl::context> implicitTLS_;
  const Timeouts timeouts_;
  boost::asio::ip::tcp::socket conn_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  // Cancels the socket's pending operation once it passes.
  base::Deadline deadline_;
  std::optional<message::BufferedReader> br_;
  Protocol proto_;
  Logins logins_;
  std::optional<boost::asio::ip::address> clientAddr_;
  std::string remote_;
  // The verb the replies being written answer, for the refusal log; empty
  // while no command is being answered.
  std::string cmd_;
  std::chrono::steady_clock::time_point readDeadline_;
  // Set while DATA is read: no read may end later.
  std::optional<std::chrono::steady_clock::time_point> dataDeadline_;
};

}  // namespace postern::smtpserver
