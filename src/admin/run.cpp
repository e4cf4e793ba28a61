// Start-up and shutdown of the console: which form runs, its listeners,
// and their graceful stop (HTTP first, then HTTPS, each with its own 5 s)
// once the process context is cancelled. A listener that fails logs
// "admin_http_error" or "admin_https_error"; a task ended by an exception
// logs "admin_task_aborted".
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/console.h"
#include "admin/server.h"
#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "catcher/service.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "control/dns_check.h"
#include "control/frontend.h"
#include "control/service.h"
#include "engine/manager.h"
#include "web/server.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

// What ends a console task other than its own return: an exception (a bug).
constexpr std::string_view kAborted = "admin_task_aborted";

// Console forms are small: a mailbox with a long forward list is a few
// kilobytes. Anything larger is refused before a handler sees it.
constexpr std::size_t kMaxFormBytes = 64 * 1024;
// A browser opens about six connections to a site; a few administrators
// behind one address fit well below this. Loopback is exempt.
constexpr std::size_t kMaxConnectionsPerClient = 16;

// The time limits are web's own.
web::ServerOptions consoleOptions() {
  web::ServerOptions opts;
  opts.MaxBodyBytes = kMaxFormBytes;
  opts.MaxConnectionsPerClient = kMaxConnectionsPerClient;
  return opts;
}

struct ListenerEvents {
  const char* listen;
  const char* error;
  bool withLite;
  bool lite;
};

// One listener: log, then listen and serve until shut down. No context:
// the caller shuts the listeners down one after the other (see stop). The
// server is shared so it outlives this task whatever the order of shutdown.
asio::awaitable<void> serveOne(std::shared_ptr<web::Server> server, std::string addr,
                               base::Logger& log, ListenerEvents ev) {
  if (ev.withLite) {
    log.Info(ev.listen, {{"addr", addr}, {"lite", ev.lite}});
  } else {
    log.Info(ev.listen, {{"addr", addr}});
  }
  const base::Status st = co_await server->ListenAndServe(addr);
  if (!st) log.Error(ev.error, {{"err", st.error()}});
}

// The graceful stop of one listener, its requests given their 5 s.
asio::awaitable<void> stop(const std::shared_ptr<web::Server>& server) {
  if (!server) co_return;
  server->Shutdown();
  co_await server->Stopped();
}

asio::awaitable<void> runAdmin(std::shared_ptr<Server> srv, web::Handler handler,
                               config::AdminSettings admin,
                               std::shared_ptr<certmanager::Manager> cm, base::Context& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  base::Logger& log = srv->Log();

  std::shared_ptr<web::Server> http, https;
  const std::string httpAddr(base::TrimSpace(admin.ListenHTTP));
  if (!httpAddr.empty()) {
    http = std::make_shared<web::Server>(ex, handler, consoleOptions());
    const ListenerEvents ev{"admin_http_listen", "admin_http_error", true, false};
    asio::co_spawn(ex, serveOne(http, httpAddr, log, ev), base::LogIfThrown{&log, kAborted});
  }
  const std::string httpsAddr(base::TrimSpace(admin.ListenHTTPS));
  if (!httpsAddr.empty()) {
    auto tls = cm ? cm->TLSConfig() : nullptr;
    if (!tls) {
      log.Error("admin_https_skipped",
                {{"addr", httpsAddr},
                 {"hint",
                  "set tls.enabled and valid tls.mode / material so certmanager can build a "
                  "server TLS config"}});
    } else {
      web::ServerOptions opts = consoleOptions();
      opts.TLS = std::move(tls);
      // After a reload the engine serves with a new certificate manager.
      opts.CurrentTLS = [eng = srv->Engine()]() -> std::shared_ptr<asio::ssl::context> {
        const auto active = eng ? eng->ActiveConfig() : nullptr;
        return active ? active->InboundTLS : nullptr;
      };
      https = std::make_shared<web::Server>(ex, handler, std::move(opts));
      const ListenerEvents ev{"admin_https_listen", "admin_https_error", false, false};
      asio::co_spawn(ex, serveOne(https, httpsAddr, log, ev), base::LogIfThrown{&log, kAborted});
    }
  }
  co_await ctx.Wait();
  co_await stop(http);
  co_await stop(https);
}

asio::awaitable<void> runDev(std::shared_ptr<Server> srv, web::Handler handler, std::string addr,
                             base::Context& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  auto http = std::make_shared<web::Server>(ex, std::move(handler), consoleOptions());
  const ListenerEvents ev{"admin_http_listen", "admin_http_error", true, true};
  asio::co_spawn(ex, serveOne(http, std::move(addr), srv->Log(), ev),
                 base::LogIfThrown{&srv->Log(), kAborted});
  co_await ctx.Wait();
  co_await stop(http);
}

}  // namespace

base::Status Start(base::Context& ctx, std::shared_ptr<config::Loaded> loaded,
                   const queue::Repository* queue, base::Logger* log,
                   std::shared_ptr<engine::Manager> eng, Runtime rt) {
  if (!loaded) return {};
  const std::shared_ptr<const config::Config> cfg = loaded->CurrentConfig();
  if (!cfg) return {};
  auto fe = control::NewFrontEnd(loaded, queue, log, *rt.Pool, eng, rt.Executor);
  // Development mode catches mail; its catcher lives as long as the console.
  std::shared_ptr<catcher::Service> caught;
  if (cfg->DevMode && (cfg->Admin || cfg->DevUI)) {
    caught = catcher::Service::Start(rt.Executor, *rt.Pool, cfg->DataPath, ctx,
                                     base::OrDefault(log), cfg->Catcher.Keep);
    caught->SetRelease(cfg->Catcher.Release, cfg->Hostname);
    caught->SetSpamFilter(cfg->SpamFilter);
  }

  if (cfg->Admin) {
    auto srv = Server::New({.ctl = fe.Control,
                            .eng = eng,
                            .cm = cfg->CertManager,
                            .liteOnly = false,
                            .pool = rt.Pool,
                            .ctx = &ctx,
                            .passwords = rt.PasswordPool,
                            .dns = std::move(fe.DNS),
                            .sendingCounts = rt.SendingCounts,
                            .catcher = caught});
    if (!srv) return std::unexpected(srv.error());
    auto handler = (*srv)->AdminHandler();
    if (!handler) return std::unexpected(handler.error());
    asio::co_spawn(rt.Executor,
                   runAdmin(*srv, std::move(*handler), *cfg->Admin, cfg->CertManager, ctx),
                   base::LogIfThrown{&(*srv)->Log(), kAborted});
  } else if (cfg->DevUI) {
    auto srv = Server::New({.ctl = fe.Control,
                            .eng = eng,
                            .cm = nullptr,
                            .liteOnly = true,
                            .pool = rt.Pool,
                            .ctx = &ctx,
                            .passwords = rt.PasswordPool,
                            .catcher = caught});
    if (!srv) return std::unexpected(srv.error());
    auto handler = (*srv)->DevHandler();
    if (!handler) return std::unexpected(handler.error());
    asio::co_spawn(rt.Executor, runDev(*srv, std::move(*handler), cfg->DevUI->Listen, ctx),
                   base::LogIfThrown{&(*srv)->Log(), kAborted});
  }
  return {};
}

}  // namespace postern::admin
