// Process entry of postern: .env, flags, the JSON logger, the configuration,
// the state directories, then the services on one io_context thread until
// SIGINT. Start-up failures end the process with status 1 (2 for missing or
// bad flags) after one ERROR log line; a normal shutdown exits 0.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/server.h"
#include "base/blocking.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "controlapi/server.h"
#include "dotenv/dotenv.h"
#include "engine/manager.h"
#include "qmgr/manager.h"
#include "queue/repository.h"
#include "server/flags.h"
#include "smtpserver/server.h"

namespace asio = boost::asio;

namespace postern::server {

namespace {

void writeStderr(const std::string& text) {
  // One write, so the text is not interleaved with anything else.
  [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
}

// The configuration by the -config/-dev table; on failure logs and gives the
// exit status in status.
std::shared_ptr<config::Loaded> obtainConfig(const Flags& flags, base::Logger& log, int& status) {
  if (!flags.config.empty()) {
    auto loaded = config::LoadYAML(flags.config);
    if (loaded && flags.dev) {
      if (auto st = config::ApplyDevWithConfig(**loaded); !st) {
        loaded = std::unexpected(st.error());
      } else {
        log.Info("dev_config_merge",
                 {{"hint",
                   "-dev with -config: using ./queue ./data and dev SMTP bind; YAML on disk "
                   "unchanged until saved from admin"}});
      }
    }
    if (!loaded) {
      log.Error("config_error", {{"err", loaded.error()}});
      status = 1;
      return nullptr;
    }
    return *loaded;
  }
  if (flags.dev) {
    auto loaded = config::DevDefaults();
    if (!loaded) {
      log.Error("config_error", {{"err", loaded.error()}});
      status = 1;
      return nullptr;
    }
    return *loaded;
  }
  log.Error("missing_flags", {{"hint", "use -config server.yaml or -dev"}});
  status = 2;
  return nullptr;
}

// The foreground task: the SMTP listeners; their end is the process's end.
asio::awaitable<base::Status> serveForeground(smtpserver::Server& smtpd, base::Context& ctx) {
  co_return co_await smtpd.ListenAndServe(ctx);
}

int run(int argc, char** argv) {
  // 1. .env, before anything reads the environment. No logger exists yet.
  if (auto st = dotenv::Load(".env"); !st) {
    writeStderr("dotenv: " + st.error().Message() + "\n");
    return 1;
  }

  // 2. Flags.
  const std::string program = argc > 0 ? argv[0] : "postern";
  const FlagParse parsed = ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == FlagParse::Outcome::Help) {
    writeStderr(Usage(program));
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::Error) {
    writeStderr(parsed.error + "\n" + Usage(program));
    return 2;
  }
  const Flags& flags = parsed.flags;

  // 3. The one JSON logger every component shares.
  const std::unique_ptr<base::Logger> log = base::NewJSONLogger(1, base::Level::Info);

  // 4. The configuration.
  int status = 0;
  const std::shared_ptr<config::Loaded> loaded = obtainConfig(flags, *log, status);
  if (!loaded) return status;
  const std::shared_ptr<const config::Config> cfg = loaded->CurrentConfig();

  // The cancellation context, cancelled by SIGINT (SIGTERM keeps its default
  // and ends the process at once). Armed before the directories exist, so
  // whoever sees them may interrupt and get the orderly shutdown below.
  asio::io_context io;
  base::Context ctx(io.get_executor());
  asio::signal_set interrupt(io, SIGINT);
  interrupt.async_wait([&ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.Cancel();
  });

  // 5-6. The state directories.
  if (auto st = base::MkdirAll(cfg->QueueDir, 0750); !st) {
    log->Error("mkdir_queue", {{"err", st.error()}});
    return 1;
  }
  if (auto st = base::MkdirAll(cfg->DataPath, 0750); !st) {
    log->Error("mkdir_data", {{"err", st.error()}});
    return 1;
  }

  // File writes, fsyncs, directory scans and bcrypt run here, never on io.
  base::BlockingPool pool;

  // 7. The queue repository, repaired from whatever a crash left before
  // anything else may touch it.
  auto repo = queue::NewRepository(cfg->QueueDir);
  if (repo) {
    if (auto st = repo->Recover(*log); !st) repo = std::unexpected(st.error());
  }
  if (!repo) {
    log->Error("queue_init", {{"err", repo.error()}});
    return 1;
  }

  // 8-9. The engine, with the development overlay re-applied on every
  // reload when -config and -dev were both given.
  engine::Preprocess reloadHook;
  if (!flags.config.empty() && flags.dev) {
    reloadHook = [](config::Loaded& next) { return config::ApplyDevWithConfig(next); };
  }
  auto eng = engine::NewManager(loaded, &*repo, log.get(), std::move(reloadHook),
                                engine::Runtime{&pool, io.get_executor(), &ctx});
  if (!eng) {
    log->Error("engine_init", {{"err", eng.error()}});
    return 1;
  }
  const std::shared_ptr<engine::Manager> engine = *eng;

  // 10. The certificate manager of the initial configuration.
  if (cfg->CertManager) {
    if (auto st = cfg->CertManager->Start(ctx); !st) {
      log->Error("certmanager_start", {{"err", st.error()}});
      return 1;
    }
  }

  // 11. The queue manager, a task of its own. Its Run ends only with the
  // context; any other end is logged and the process goes on without it.
  auto qm = qmgr::New(qmgr::EngineView(engine), *repo, log.get(),
                      qmgr::Runtime{io.get_executor(), &pool});
  if (qm) {
    asio::co_spawn(io, (*qm)->Run(ctx),
                   [&ctx, &log](std::exception_ptr failure, base::Status result) {
                     if (ctx.Cancelled()) return;
                     if (failure) {
                       log->Error("qmgr_stopped", {{"err", "unexpected exception"}});
                     } else if (!result) {
                       log->Error("qmgr_stopped", {{"err", result.error()}});
                     }
                   });
  } else {
    log->Error("qmgr_stopped", {{"err", qm.error()}});
  }

  // 12. Background tasks, each co_spawned on io with ctx: the admin
  // console, then the control API. The console's built-in templates must
  // parse; a broken build stops here rather than serving half a console.
  if (auto st = admin::Start(ctx, loaded, &*repo, log.get(), engine,
                             admin::Runtime{io.get_executor(), &pool});
      !st) {
    log->Error("admin_init", {{"err", st.error()}});
    return 1;
  }
  controlapi::Start(ctx, loaded, &*repo, log.get(), engine,
                    controlapi::Runtime{io.get_executor(), &pool});

  // Every SMTP session holds a descriptor, and the common soft default of
  // 1024 is below the session cap: take what the hard limit allows.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  // 13. The SMTP listeners in the foreground: no error on cancellation, or
  // the first listener's result.
  smtpserver::Server smtpd;
  smtpd.Eng = engine.get();
  smtpd.Log = log.get();
  smtpd.Q = &*repo;
  smtpd.Pool = &pool;
  asio::co_spawn(io, serveForeground(smtpd, ctx),
                 [&](std::exception_ptr failure, base::Status result) {
                   if (failure) {
                     log->Error("smtpd_stopped", {{"err", "unexpected exception"}});
                   } else if (!result) {
                     log->Error("smtpd_stopped", {{"err", result.error()}});
                   }
                   io.stop();
                 });
  io.run();

  // Shutdown: stop the certificate manager of the configuration in force
  // now (a reload may have replaced the one started above), then cancel.
  if (auto current = loaded->CurrentConfig(); current && current->CertManager) {
    current->CertManager->Stop();
  }
  ctx.Cancel();
  // Background tasks are not waited for: a delivery in progress is simply
  // cut off, which the durable queue is built to survive. Leaving without
  // destructors keeps a busy blocking pool from holding the exit.
  std::_Exit(0);
}

}  // namespace

}  // namespace postern::server

int main(int argc, char** argv) { return postern::server::run(argc, argv); }
