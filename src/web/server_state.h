// Internal to the web package: the state a Server shares with its accept
// loop and connection coroutines. Everything here is touched only on the
// server's executor; connections hold the state by shared pointer, so it
// lives until the last of them has ended, whatever happens to the Server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clients.h"
#include "base/error.h"
#include "web/server.h"

namespace postern::web {

struct ConnSlot {
  std::string remote;                            // "ip:port" / "[ipv6]:port"
  std::optional<boost::asio::ip::address> client;  // counted in perClient when set
  bool fromRemote = false;                         // counted in remoteConns
  boost::asio::ip::tcp::socket* sock = nullptr;  // set while the coroutine runs
  bool idle = false;                             // waiting for a request's first byte
  boost::asio::cancellation_signal cancel;       // reaches the handler at the deadline
};

struct Server::State {
  State(boost::asio::any_io_executor executor, Handler h, ServerOptions o);

  // Stop accepting and close idle connections; busy ones close after
  // their current response. Idempotent.
  void BeginShutdown();
  // Close every connection now and cancel what its handler awaits.
  void ForceClose();
  // A connection coroutine has ended.
  void Release(const std::shared_ptr<ConnSlot>& slot);

  boost::asio::any_io_executor ex;
  Handler handler;
  ServerOptions opts;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::unordered_set<std::shared_ptr<ConnSlot>> conns;
  base::ClientCounts perClient;
  std::size_t remoteConns = 0;
  bool shuttingDown = false;
  bool serving = false;
  boost::asio::steady_timer changed;  // woken whenever a connection ends
  boost::asio::steady_timer stopped;  // woken when Serve returns
};

// Serves one accepted connection until it closes.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Server::State> st,
                                             std::shared_ptr<ConnSlot> slot,
                                             boost::asio::ip::tcp::socket sock);

}  // namespace postern::web
