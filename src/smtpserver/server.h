// The SMTP listeners: the plain "mta" and "submission" listeners and the
// implicit-TLS "smtps" listener, one session coroutine per accepted
// connection, each with the engine snapshot taken when it was accepted.
// Runs on the process's one network thread; at most MaxSessions sessions
// at once over all listeners, and MaxSessionsPerAddress per client network
// (an IPv4 address, an IPv6 /64; loopback exempt). Logins are limited per
// client network and their passwords checked on a small pool of their own.
// Failures to open a listener are returned as errors; everything after
// that is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/boundedpool.h"
#include "base/clients.h"
#include "base/error.h"
#include "base/loginlimit.h"
#include "smtpserver/timeouts.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::base {
class BlockingPool;
class Context;
class ListenerSet;
class Logger;
}  // namespace postern::base

namespace postern::engine {
class Manager;
}

namespace postern::limits {
class UserCounts;
}

namespace postern::queue {
class Repository;
}

namespace postern::smtpserver {

// Limits of the server; the defaults are the production ones.
struct Options {
  smtpserver::Timeouts Timeouts{};
  std::size_t MaxSessions = 2000;
  // Sessions one client network may hold at once; loopback is exempt.
  std::size_t MaxSessionsPerAddress = 100;
  std::chrono::milliseconds AcceptPause{100};  // after a failed accept
  // Failed logins one client network may make within the window before
  // its further attempts are refused unchecked.
  std::size_t AuthFailureLimit = 5;
  std::chrono::milliseconds AuthFailureWindow{15 * 60'000};
  // Where passwords are checked; none: a small pool of the server's own.
  base::BoundedPool* PasswordPool = nullptr;
  // Where the open listeners are recorded, so that outbound delivery never
  // dials this server; none records nothing.
  std::shared_ptr<base::ListenerSet> Listeners = nullptr;
  // Where authenticated users' mail is counted against their sending
  // limits; none: only suspensions are enforced.
  limits::UserCounts* SendingCounts = nullptr;
};

class Server {
 public:
  // Everything given must outlive the server. The pool is where intake
  // (fsync) runs; passwords are checked on opts.PasswordPool.
  Server(engine::Manager& eng, base::Logger& log, const queue::Repository& q,
         base::BlockingPool& pool, Options opts = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs every configured listener until ctx is cancelled (no error) or one
  // listener ends (its result). Listener addresses are read once, here.
  boost::asio::awaitable<base::Status> ListenAndServe(base::Context& ctx);

  boost::asio::awaitable<base::Status> listen(base::Context& ctx, std::string addr,
                                              std::string role);
  boost::asio::awaitable<base::Status> listenSMTPS(base::Context& ctx, std::string addr);

  // Sessions running now (may be asked from any thread).
  std::size_t ActiveSessions() const { return active_.load(std::memory_order_relaxed); }

 private:
  // A completion for a detached task: an exception it let out is logged.
  std::function<void(std::exception_ptr)> logFailure(std::string_view event) const;
  boost::asio::awaitable<base::Status> serve(base::Context& ctx, std::string addr,
                                             std::string role,
                                             std::shared_ptr<boost::asio::ssl::context> tls);
  // Warns once when the listener is to require logins it can never offer.
  void warnAuthWithoutTLS(std::string_view role) const;

  engine::Manager& eng_;
  base::Logger& log_;
  const queue::Repository& q_;
  base::BlockingPool& pool_;
  const Options opts_;
  std::atomic<std::size_t> active_{0};  // changed only on the network thread
  std::size_t refusing_ = 0;             // connections being turned away
  base::ClientCounts perAddress_;        // on the network thread
  base::LoginLimiter logins_;            // on the network thread
  std::unique_ptr<base::BoundedPool> ownPasswordPool_;
  base::BoundedPool& passwordPool_;
};

}  // namespace postern::smtpserver
