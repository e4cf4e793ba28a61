// The SMTP listeners; see server.h. One accept loop per listener and one
// closer that ends it on cancellation; the session count is shared by all
// listeners. Open errors are returned; accept errors are logged and paced.
#include "smtpserver/server.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/listen.h"
#include "base/listeners.h"
#include "base/log.h"
#include "config/config.h"
#include "engine/manager.h"
#include "smtpserver/hangup.h"
#include "smtpserver/metrics.h"
#include "smtpserver/refusals.h"
#include "smtpserver/session.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::smtpserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Splits "host:port", "[v6]:port" or ":port". Laxer than the HTTP
// listeners' split: the last colon ends the host, so "::1:25" listens on
// ::1, as SMTP listeners always have.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), std::string(port)};
}

constexpr std::string_view kBusy = "421 4.3.2 Too many connections, try again later\r\n";
constexpr std::string_view kBusyAddress = "421 4.7.0 Too many connections from your address\r\n";

// Connections being turned away at one time, each held for up to the drain
// time; beyond this a refusal is written and closed at once, so a flood
// cannot make us hold its sockets.
constexpr std::size_t kMaxRefusing = 64;

// The socket is fresh, so the short reply fits its send buffer: a
// non-blocking write does.
void refuseNow(tcp::socket& sock, std::string_view reply) {
  error_code ec;
  sock.non_blocking(true, ec);
  sock.write_some(asio::buffer(reply.data(), reply.size()), ec);
  sock.close(ec);
}

// Answers a connection we will not serve with reply, then lets it go
// without losing the reply; refusing counts those being let go.
void turnAway(tcp::socket sock, std::string_view reply, std::size_t& refusing,
              std::chrono::milliseconds drain, base::Logger& log) {
  error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  LogRefusals(log, ec ? std::string("unknown") : base::EndpointText(peer), "", reply);
  if (refusing >= kMaxRefusing) {
    refuseNow(sock, reply);
    return;
  }
  ++refusing;
  auto ex = sock.get_executor();
  asio::co_spawn(ex, RefuseAndClose(std::move(sock), std::string(reply), drain),
                 [&refusing, &log](const std::exception_ptr& failure) {
                   --refusing;
                   if (failure) {
                     log.Error("smtpd_task_aborted", {{"err", base::ExceptionText(failure)}});
                   }
                 });
}

}  // namespace

Server::Server(engine::Manager& eng, base::Logger& log, const queue::Repository& q,
               base::BlockingPool& pool, Options opts)
    : eng_(eng),
      log_(log),
      q_(q),
      pool_(pool),
      opts_(std::move(opts)),
      perAddress_(opts_.MaxSessionsPerAddress),
      logins_(base::LoginLimiter::Options{.Limit = opts_.AuthFailureLimit,
                                          .Window = opts_.AuthFailureWindow}),
      ownPasswordPool_(opts_.PasswordPool ? nullptr : std::make_unique<base::BoundedPool>(1, 16)),
      passwordPool_(opts_.PasswordPool ? *opts_.PasswordPool : *ownPasswordPool_) {}

void Server::warnAuthWithoutTLS(std::string_view role) const {
  auto cfg = eng_.ActiveConfig();
  if (role == "mta" || !cfg || !cfg->SubmissionAuth || cfg->InboundTLS) return;
  // Logins travel only under TLS: without a certificate this listener
  // refuses every message with 530.
  log_.Warn("submission_auth_without_tls", {{"role", std::string(role)}});
}

std::function<void(std::exception_ptr)> Server::logFailure(std::string_view event) const {
  return [&log = log_, event](const std::exception_ptr& failure) {
    if (failure) log.Error(event, {{"err", base::ExceptionText(failure)}});
  };
}

asio::awaitable<base::Status> Server::ListenAndServe(base::Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto cfg = eng_.ActiveConfig();
  if (!cfg) co_return base::Fail("smtpserver: no active config");
  auto ex = co_await asio::this_coro::executor;

  // The first listener result and a timer that wakes us when it arrives.
  struct First {
    explicit First(asio::any_io_executor ex) : signal(ex) {
      signal.expires_at(asio::steady_timer::time_point::max());
    }
    std::optional<base::Status> result;
    asio::steady_timer signal;
  };
  auto first = std::make_shared<First>(ex);
  // A listener that throws (a bug) ends like one that fails: its error is
  // the result, and the process shuts down rather than serve half its
  // listeners unnoticed.
  auto start = [&](asio::awaitable<base::Status> task) {
    asio::co_spawn(
        ex,
        [first, task = std::move(task)]() mutable -> asio::awaitable<void> {
          base::Status st;
          try {
            st = co_await std::move(task);
          } catch (...) {
            st = base::Fail("listener aborted: " + base::ExceptionText(std::current_exception()));
          }
          if (!first->result) {
            first->result = std::move(st);
            first->signal.cancel();
          }
        },
        logFailure("smtpd_task_aborted"));
  };
  start(listen(ctx, cfg->ListenAddr, "mta"));
  if (!cfg->SubmissionListenAddr.empty()) {
    start(listen(ctx, cfg->SubmissionListenAddr, "submission"));
  }
  if (!cfg->SMTPSListenAddr.empty() && cfg->InboundTLS) {
    start(listenSMTPS(ctx, cfg->SMTPSListenAddr));
  }

  auto waitFirst = [first]() -> asio::awaitable<void> {
    if (first->result) co_return;
    error_code ec;
    co_await first->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await (ctx.Wait() || waitFirst());
  if (ctx.Cancelled() || !first->result) co_return base::Status{};
  co_return *first->result;
}

asio::awaitable<base::Status> Server::listen(base::Context& ctx, std::string addr,
                                             std::string role) {
  co_return co_await serve(ctx, std::move(addr), std::move(role), nullptr);
}

asio::awaitable<base::Status> Server::listenSMTPS(base::Context& ctx, std::string addr) {
  auto cfg = eng_.ActiveConfig();
  if (!cfg || !cfg->InboundTLS) co_return base::Fail("listen smtps: no tls config");
  co_return co_await serve(ctx, std::move(addr), "smtps", cfg->InboundTLS);
}

asio::awaitable<base::Status> Server::serve(base::Context& ctx, std::string addr,
                                            std::string role,
                                            std::shared_ptr<asio::ssl::context> tls) {
  auto ex = co_await asio::this_coro::executor;
  const std::string prefix =
      tls ? "listen smtps " + addr + ": " : "listen " + role + " " + addr + ": ";
  auto hp = splitHostPort(addr);
  if (!hp) co_return base::FailWrap(prefix, hp.error());
  auto opened = co_await base::OpenListener(ex, hp->first, hp->second);
  if (!opened) co_return base::FailWrap(prefix, opened.error());
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*opened));
  base::Logger& log = log_;
  log.Info("smtpd_listening", {{"role", role}, {"addr", addr}});
  warnAuthWithoutTLS(role);
  error_code localErr;
  const tcp::endpoint local = acceptor->local_endpoint(localErr);
  const bool recorded = opts_.Listeners != nullptr && !localErr;
  if (recorded) opts_.Listeners->Add(local.address(), local.port());

  // The closer owns a reference, so it may run after this loop has ended.
  asio::co_spawn(
      ex,
      [&ctx, acceptor]() -> asio::awaitable<void> {
        co_await ctx.Wait();
        error_code ec;
        acceptor->close(ec);
      },
      logFailure("smtpd_task_aborted"));

  asio::steady_timer pause(ex);
  for (;;) {
    error_code ec;
    tcp::socket sock =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open() || ctx.Cancelled()) break;
      log.Warn("accept_error",
               {{"role", role}, {"err", base::Error::FromCode("accept", "", std::error_code(ec))}});
      // Out of descriptors, say: give sessions a moment to end instead of spinning.
      pause.expires_after(opts_.AcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (active_ >= opts_.MaxSessions) {
      turnAway(std::move(sock), kBusy, refusing_, opts_.Timeouts.Drain, log_);
      continue;
    }
    // A client whose address cannot be read is not counted (and cannot be).
    const auto peer = sock.remote_endpoint(ec);
    const std::optional<asio::ip::address> client =
        ec ? std::nullopt : std::optional(peer.address());
    if (client && !perAddress_.Admit(*client)) {
      turnAway(std::move(sock), kBusyAddress, refusing_, opts_.Timeouts.Drain, log_);
      continue;
    }
    engine::Snapshot snap = eng_.Snapshot();
    // A reload replaces the certificate manager; the implicit-TLS listener
    // follows it as STARTTLS does, so a certificate changed on disk reaches
    // every listener.
    std::shared_ptr<asio::ssl::context> sessionTLS = tls && snap.TLS ? snap.TLS : tls;
    auto session = std::make_shared<Session>(
        std::move(snap), log, q_, pool_, std::move(sock), std::move(sessionTLS), opts_.Timeouts,
        role != "mta", Session::Logins{logins_, passwordPool_}, opts_.SendingCounts);
    ++active_;
    Metrics().Sessions.Add();
    Metrics().SessionsOpen.Add();
    asio::co_spawn(
        ex, [session, &ctx]() -> asio::awaitable<void> { co_await session->Serve(ctx); },
        [this, session, client](const std::exception_ptr& failure) {
          --active_;
          Metrics().SessionsOpen.Sub();
          if (client) perAddress_.Release(*client);
          if (failure) {
            log_.Error("smtp_session_aborted", {{"remote", session->Remote()},
                                                {"err", base::ExceptionText(failure)}});
          }
        });
  }
  error_code ignored;
  acceptor->close(ignored);
  if (recorded) opts_.Listeners->Remove(local.address(), local.port());
  // Only the cancellation closes a listener in order; any other end of the
  // loop is a listener that stopped serving.
  if (!ctx.Cancelled()) co_return base::Fail(prefix + "listener closed");
  co_return base::Status{};
}

}  // namespace postern::smtpserver
