// Starting and stopping the control API: the environment switches, a
// control service of its own, the HTTP server with its limits, and the
// serving task that logs "control_api_listen" and, when serving fails,
// "control_api_error" (an exception that ends it:
// "control_api_task_aborted"). Nothing here ends the process.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "control/dns_check.h"
#include "control/frontend.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"
#include "engine/manager.h"
#include "web/server.h"

namespace postern::controlapi {

namespace {

// Local scripts need little; these bounds keep one misbehaving client from
// exhausting memory or descriptors.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxConnections = 32;
// Only loopback clients get past the guard; a remote one is answered
// (/healthz, or 403) from a few places of its own, on top of loopback's,
// so remote peers can never fill the places local tools need.
constexpr std::size_t kMaxRemoteConnections = 4;

// The time limits are web's own.
web::ServerOptions serverOptions() {
  web::ServerOptions opts;
  opts.MaxBodyBytes = kMaxBodyBytes;
  opts.MaxHeaderBytes = kMaxHeaderBytes;
  opts.MaxConnections = kMaxConnections + kMaxRemoteConnections;
  opts.MaxRemoteConnections = kMaxRemoteConnections;
  return opts;
}

boost::asio::awaitable<void> serve(std::shared_ptr<web::Server> http,
                                   std::shared_ptr<Server> api, std::string addr,
                                   base::Logger* log, base::Context* ctx) {
  log->Info("control_api_listen", {{"addr", addr}});
  const base::Status st = co_await http->ListenAndServe(addr, ctx);
  if (!st) log->Error("control_api_error", {{"err", st.error()}});
  // The handlers point into api: the server goes first, now that serving
  // has ended, here on the executor's thread.
  http.reset();
  api.reset();
}

}  // namespace

void Start(base::Context& ctx, std::shared_ptr<config::Loaded> loaded,
           const queue::Repository* queue, base::Logger* log,
           std::shared_ptr<engine::Manager> engine, Runtime rt) {
  const Settings settings = ReadSettings();
  if (!settings.Enabled) return;
  if (!loaded || !loaded->CurrentConfig() || rt.Pool == nullptr) return;
  // The address is not required to be a loopback one, and an empty token is
  // accepted anywhere: the per-request loopback check protects the API.
  base::Logger* logger = &base::OrDefault(log);
  auto fe = control::NewFrontEnd(std::move(loaded), queue, logger, *rt.Pool, std::move(engine),
                                 rt.Executor);
  auto api = std::make_shared<Server>(std::move(fe.Control), logger, settings.Token, *rt.Pool,
                                      ctx, std::move(fe.DNS), rt.SendingCounts);
  auto http = std::make_shared<web::Server>(rt.Executor, api->Routes().AsHandler(), serverOptions());
  boost::asio::co_spawn(rt.Executor,
                        serve(std::move(http), std::move(api), settings.Addr, logger, &ctx),
                        base::LogIfThrown{logger, "control_api_task_aborted"});
}

}  // namespace postern::controlapi
