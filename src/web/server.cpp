// The accept loop and the shutdown sequence; see server.h. Connections are
// served in conn.cpp. Only Shutdown crosses threads (it posts).
#include "web/server.h"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/listen.h"
#include "web/hostport.h"
#include "web/server_state.h"

namespace postern::web {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Tells a plain-HTTP client over the connection cap to come back later. The
// socket is fresh, so the short reply fits its send buffer at once.
void refuse(tcp::socket& sock, bool tls) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
  error_code ec;
  if (!tls) {
    sock.non_blocking(true, ec);
    sock.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  sock.close(ec);
}

asio::awaitable<void> waitTimer(asio::steady_timer& timer) {
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> st) {
  asio::steady_timer pause(st->ex);
  while (!st->shuttingDown && st->acceptor && st->acceptor->is_open()) {
    error_code ec;
    tcp::socket sock =
        co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (st->shuttingDown) break;
    if (ec) {
      // Out of descriptors, say: let connections end instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto ep = sock.remote_endpoint(ec);
    std::optional<asio::ip::address> client;
    if (!ec) client = ep.address();
    // An address that cannot be read is not loopback's.
    const bool fromRemote = !client || !base::IsLoopbackClient(*client);
    if (st->conns.size() >= st->opts.MaxConnections ||
        (fromRemote && st->remoteConns >= st->opts.MaxRemoteConnections) ||
        (client && !st->perClient.Admit(*client))) {
      refuse(sock, st->opts.TLS != nullptr);
      continue;
    }
    auto slot = std::make_shared<ConnSlot>();
    slot->remote = client ? base::EndpointText(ep) : std::string("unknown");
    slot->client = client;
    slot->fromRemote = fromRemote;
    if (fromRemote) ++st->remoteConns;
    st->conns.insert(slot);
    asio::co_spawn(st->ex, ServeConnection(st, slot, std::move(sock)),
                   asio::bind_cancellation_slot(
                       slot->cancel.slot(), [st, slot](std::exception_ptr) { st->Release(slot); }));
  }
}

asio::awaitable<void> waitConnections(std::shared_ptr<Server::State> st, Clock::time_point until) {
  while (!st->conns.empty() && Clock::now() < until) {
    st->changed.expires_at(until);
    co_await waitTimer(st->changed);
  }
}

asio::awaitable<base::Status> serveLoop(std::shared_ptr<Server::State> st, base::Context* ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (st->serving) co_return base::Fail("http: server already serving");
  if (!st->acceptor && !st->shuttingDown) co_return base::Fail("http: server not listening");
  st->serving = true;
  if (ctx != nullptr) {
    asio::co_spawn(
        st->ex,
        [st, ctx]() -> asio::awaitable<void> {
          co_await (ctx->Wait() || waitTimer(st->stopped));
          st->BeginShutdown();
        },
        asio::detached);
  }
  co_await acceptLoop(st);
  st->BeginShutdown();
  co_await waitConnections(st, Clock::now() + st->opts.ShutdownTimeout);
  if (!st->conns.empty()) {
    st->ForceClose();
    co_await waitConnections(st, Clock::time_point::max());
  }
  st->serving = false;
  st->stopped.cancel();
  co_return base::Status{};
}

asio::awaitable<base::Status> listenOn(std::shared_ptr<Server::State> st, std::string addr) {
  if (st->acceptor) co_return base::Fail("http: server already listening");
  auto hp = SplitHostPort(addr);
  if (!hp) co_return base::Fail("listen tcp: " + hp.error().Message());
  auto acc = co_await base::OpenListener(st->ex, hp->first, hp->second);
  if (!acc) co_return base::FailWrap("listen tcp " + addr + ": ", acc.error());
  if (st->shuttingDown) co_return base::Fail("http: server closed");
  error_code ec;
  st->port = acc->local_endpoint(ec).port();
  st->acceptor.emplace(std::move(*acc));
  co_return base::Status{};
}

asio::awaitable<base::Status> listenAndServe(std::shared_ptr<Server::State> st, std::string addr,
                                             base::Context* ctx) {
  if (auto bound = co_await listenOn(st, std::move(addr)); !bound) co_return bound;
  co_return co_await serveLoop(st, ctx);
}

asio::awaitable<void> untilStopped(std::shared_ptr<Server::State> st) {
  while (st->serving) co_await waitTimer(st->stopped);
}

}  // namespace

Server::State::State(asio::any_io_executor executor, Handler h, ServerOptions o)
    : ex(std::move(executor)),
      handler(std::move(h)),
      opts(std::move(o)),
      perClient(opts.MaxConnectionsPerClient),
      changed(ex),
      stopped(ex) {
  stopped.expires_at(asio::steady_timer::time_point::max());
}

void Server::State::BeginShutdown() {
  if (shuttingDown) return;
  shuttingDown = true;
  error_code ec;
  if (acceptor) acceptor->close(ec);
  // A copy: nothing below should end a connection inline, but if it did,
  // the set would change under the loop.
  const std::vector<std::shared_ptr<ConnSlot>> live(conns.begin(), conns.end());
  for (const auto& slot : live) {
    if (slot->idle && slot->sock != nullptr) slot->sock->cancel(ec);
  }
}

void Server::State::ForceClose() {
  error_code ec;
  const std::vector<std::shared_ptr<ConnSlot>> live(conns.begin(), conns.end());
  for (const auto& slot : live) {
    if (slot->sock != nullptr) slot->sock->close(ec);
    slot->cancel.emit(asio::cancellation_type::terminal);
  }
}

void Server::State::Release(const std::shared_ptr<ConnSlot>& slot) {
  if (conns.erase(slot) > 0) {
    if (slot->client) perClient.Release(*slot->client);
    if (slot->fromRemote) --remoteConns;
  }
  changed.cancel();
}

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : state_(std::make_shared<State>(std::move(ex), std::move(handler), std::move(opts))) {}

Server::~Server() {
  // Nothing may keep waiting on a server that is gone: cut everything now.
  // An idle server needs nothing posted (its executor may be gone already).
  auto st = state_;
  if (!st->serving && st->conns.empty()) return;
  asio::post(st->ex, [st] {
    st->BeginShutdown();
    st->ForceClose();
  });
}

asio::awaitable<base::Status> Server::Listen(std::string addr) {
  return listenOn(state_, std::move(addr));
}

asio::awaitable<base::Status> Server::Serve(base::Context* ctx) { return serveLoop(state_, ctx); }

asio::awaitable<base::Status> Server::ListenAndServe(std::string addr, base::Context* ctx) {
  return listenAndServe(state_, std::move(addr), ctx);
}

void Server::Shutdown() {
  auto st = state_;
  asio::post(st->ex, [st] { st->BeginShutdown(); });
}

asio::awaitable<void> Server::Stopped() { return untilStopped(state_); }

std::uint16_t Server::Port() const { return state_->port; }

std::size_t Server::Connections() const { return state_->conns.size(); }

}  // namespace postern::web
