// The HTTP/1.1 server every front end uses (API, console, ACME challenge):
// one coroutine per connection on the caller's executor, deadlines for
// headers, body, writes and idle keep-alive, limits on header and body size
// and on connections (in all, per client network, and for all remote
// clients together), optional TLS, and graceful shutdown from one place.
// Binding reports its error as a value; Serve returns once every connection
// has ended. All work runs on the one executor given; only Shutdown may be
// called from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "web/http.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::base {
class Context;
}

namespace postern::web {

struct ServerOptions {
  // From accepting a connection (or the end of the previous request's idle
  // wait) to the end of the request's header.
  std::chrono::milliseconds ReadHeaderTimeout{10'000};
  // For the body, once the header is in.
  std::chrono::milliseconds ReadBodyTimeout{30'000};
  // For writing one response.
  std::chrono::milliseconds WriteTimeout{30'000};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds IdleTimeout{60'000};
  // The TLS handshake.
  std::chrono::milliseconds HandshakeTimeout{10'000};
  // Graceful shutdown: how long requests in progress may still take.
  std::chrono::milliseconds ShutdownTimeout{5'000};
  // Request line and header fields together; beyond it 431.
  std::size_t MaxHeaderBytes = 64 * 1024;
  // Beyond it 413 "request body too large".
  std::size_t MaxBodyBytes = 1024 * 1024;
  // Connections over a cap are answered 503 (plain HTTP) or closed (TLS),
  // before they take a place.
  std::size_t MaxConnections = 256;
  // Connections one client network (an IPv4 address, an IPv6 /64) may
  // hold at once; loopback clients are exempt.
  std::size_t MaxConnectionsPerClient = std::numeric_limits<std::size_t>::max();
  // Connections all clients not on loopback may hold together, so that
  // remote peers can never take the places local tools need.
  std::size_t MaxRemoteConnections = std::numeric_limits<std::size_t>::max();
  // Serve HTTPS with this context; its certificate callback may change
  // certificates between handshakes.
  std::shared_ptr<boost::asio::ssl::context> TLS;
  // When set, each connection asks it for the context to serve with (a
  // reload may have replaced the certificate manager); null: TLS above.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> CurrentTLS;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  // Closes the listener and every connection at once; connections still
  // running end on their own, holding the server's state. The handler's
  // own referents must outlive Stopped(): destroy the server after Serve
  // has returned, on the executor's thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", "[v6]:port" or ":port" (all interfaces); port 0
  // picks a free one. Errors read like "listen tcp 127.0.0.1:80: bind:
  // address already in use".
  boost::asio::awaitable<base::Status> Listen(std::string addr);

  // Accepts and serves until Shutdown or until ctx (when given) is
  // cancelled, then shuts down gracefully and returns success once every
  // connection has ended. Fails at once when not listening.
  boost::asio::awaitable<base::Status> Serve(base::Context* ctx = nullptr);

  // Listen, then Serve.
  boost::asio::awaitable<base::Status> ListenAndServe(std::string addr,
                                                      base::Context* ctx = nullptr);

  // Starts the graceful shutdown: stop accepting, close idle connections,
  // let requests in progress finish, cut what is left after
  // ShutdownTimeout. Idempotent; safe from any thread.
  void Shutdown();

  // Completes when Serve has returned (at once when it is not running).
  boost::asio::awaitable<void> Stopped();

  // The bound port (0 before Listen).
  std::uint16_t Port() const;
  // Connections open now.
  std::size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace postern::web
