// Process entry of postern, in five steps: read the flags and the
// configuration; open the state directories and recover the queue; start
// the engine, certificates and queue manager; start the console and the
// control API; serve until SIGINT and shut down. With -check or -version it
// only reports and exits. Start-up failures end the process with status 1
// (2 for missing or bad flags) after one ERROR log line; so does a listener
// that fails, after the orderly shutdown; an interrupt exits 0.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/server.h"
#include "base/blocking.h"
#include "base/boundedpool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/listeners.h"
#include "base/log.h"
#include "certmanager/manager.h"
#include "config/check.h"
#include "config/config.h"
#include "control/imap_passwd.h"
#include "controlapi/server.h"
#include "dotenv/dotenv.h"
#include "engine/manager.h"
#include "limits/user_limits.h"
#include "localdelivery/mailbox_store.h"
#include "qmgr/manager.h"
#include "queue/repository.h"
#include "server/flags.h"
#include "server/sendmail.h"
#include "smtpserver/server.h"

namespace asio = boost::asio;

namespace postern::server {

namespace {

void writeTo(int fd, const std::string& text) {
  // One write, so the text is not interleaved with anything else.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

void writeStderr(const std::string& text) { writeTo(2, text); }

// -check: the configuration as start-up would obtain it, judged and never
// used. Prints its warnings first (unknown keys, values the server would
// replace), always, then the problem or "configuration ok"; the exit status
// is 1 on a problem, else 0 (2 without -config or -dev).
int checkConfig(const Flags& flags) {
  if (flags.config.empty() && !flags.dev) {
    writeStderr("-check needs -config server.yaml (or -dev)\n");
    return 2;
  }
  base::Result<std::shared_ptr<config::Loaded>> loaded =
      flags.config.empty() ? config::DevDefaults() : config::LoadYAML(flags.config);
  if (loaded && !flags.config.empty() && flags.dev) {
    if (auto st = config::ApplyDevWithConfig(**loaded); !st) loaded = std::unexpected(st.error());
  }
  if (loaded) {
    // Bound only when the listeners start, after "ok" would have been said.
    if (const auto cfg = (*loaded)->CurrentConfig()) {
      if (auto st = config::CheckListenAddresses(*cfg); !st) loaded = std::unexpected(st.error());
    }
  }
  std::vector<config::UnknownKey> unknown;
  std::vector<std::string> replaced;
  if (loaded) {
    unknown = (*loaded)->UnknownKeys();
    if (const auto root = (*loaded)->CurrentRoot()) replaced = config::ReplacedValues(*root);
  } else if (auto text = base::ReadFile(flags.config); text && !flags.config.empty()) {
    // A file that does not compile may still have keys nobody knows: they
    // are often the very reason.
    if (auto root = config::ParseYAML(*text, &unknown)) replaced = config::ReplacedValues(*root);
  }
  std::string out;
  for (const auto& k : unknown) {
    out += "warning: unknown key " + k.Path;
    if (k.Line > 0) out += " (line " + std::to_string(k.Line) + ")";
    out += ", ignored\n";
  }
  for (const auto& line : replaced) out += "warning: " + line + "\n";
  out += loaded ? "configuration ok\n" : "problem: " + loaded.error().Message() + "\n";
  writeTo(1, out);
  return loaded ? 0 : 1;
}

// What start-up says about the configuration it runs with: its unknown
// keys, then one line naming the optional features that are on.
void logConfigSummary(const config::Loaded& loaded, base::Logger& log) {
  config::LogUnknownKeys(log, loaded.UnknownKeys());
  std::vector<std::string> on;
  if (const auto cfg = loaded.CurrentConfig()) on = config::EnabledFeatures(*cfg);
  if (controlapi::Enabled()) on.emplace_back("control_api");
  std::string list;
  for (const auto& name : on) list += (list.empty() ? "" : ",") + name;
  log.Info("features_on", {{"features", list}});
}

// server.unified_log as the file says it, read ahead of the compile (which
// logs through the default logger). A file that cannot be read or parsed
// says no: its failure is reported by the load that follows.
bool unifiedLogRequested(const Flags& flags) {
  if (flags.config.empty()) return false;
  auto text = base::ReadFile(flags.config);
  if (!text) return false;
  auto root = config::ParseYAML(*text);
  return root && root->Server.UnifiedLog.value_or(false);
}

// What the first step hands on.
struct Startup {
  Flags flags;
  std::unique_ptr<base::Logger> log;
  std::shared_ptr<config::Loaded> loaded;
};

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

// Step 1: .env, the flags, the one JSON logger every component shares, and
// the configuration. On failure, the exit status (the reason is written).
std::expected<Startup, int> readFlagsAndConfig(int argc, char** argv) {
  // .env comes before anything reads the environment. No logger exists yet.
  if (auto st = dotenv::Load(".env"); !st) {
    writeStderr("dotenv: " + st.error().Message() + "\n");
    return std::unexpected(1);
  }

  const std::string program = argc > 0 ? argv[0] : "postern";
  const FlagParse parsed =
      ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == FlagParse::Outcome::Help) {
    writeStderr(Usage(program));
    return std::unexpected(0);
  }
  if (parsed.outcome == FlagParse::Outcome::Error) {
    writeStderr(parsed.error + "\n" + Usage(program));
    return std::unexpected(2);
  }
  if (parsed.flags.version) {
    writeTo(1, "postern " POSTERN_VERSION "\n");
    return std::unexpected(0);
  }
  if (parsed.flags.check) return std::unexpected(checkConfig(parsed.flags));

  Startup start{parsed.flags, base::NewJSONLogger(1, base::Level::Info), nullptr};
  // server.unified_log is read before the file is compiled: compiling builds
  // the certificate manager, whose lines would otherwise come out as text.
  if (unifiedLogRequested(start.flags)) base::ForwardDefaultLogger(start.log.get());
  int status = 0;
  start.loaded = obtainConfig(start.flags, *start.log, status);
  if (!start.loaded) {
    base::ForwardDefaultLogger(nullptr);  // the JSON logger ends with start
    return std::unexpected(status);
  }
  logConfigSummary(*start.loaded, *start.log);
  return start;
}

// Everything the running process shares, created once and passed by
// reference; each later step fills in what it starts.
struct Process {
  explicit Process(Startup start)
      : flags(std::move(start.flags)),
        log(std::move(start.log)),
        loaded(std::move(start.loaded)),
        cfg(loaded->CurrentConfig()) {
    // server.unified_log: the default logger's lines (the certificate
    // manager's) are JSON on standard output like the rest. Set already
    // before the first load when the file asked for it; this settles it by
    // the configuration in force.
    base::ForwardDefaultLogger(cfg->UnifiedLog ? log.get() : nullptr);
    // SIGTERM keeps its default and ends the process at once. SIGINT is
    // armed before the directories exist, so whoever sees them may
    // interrupt and get the orderly shutdown.
    interrupt.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      log->Info("server_stopping", {{"signal", "SIGINT"}});
      ctx.Cancel();
    });
  }
  ~Process() { base::ForwardDefaultLogger(nullptr); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;


  Flags flags;
  std::unique_ptr<base::Logger> log;
  std::shared_ptr<config::Loaded> loaded;
  // The configuration the process started with: listeners, directories and
  // the queue manager's settings are read from it once.
  std::shared_ptr<const config::Config> cfg;
  asio::io_context io;
  base::Context ctx{io.get_executor()};  // the cancellation signal
  asio::signal_set interrupt{io, SIGINT};
  // File writes, fsyncs, directory scans and bcrypt run here, never on io.
  base::BlockingPool pool;
  // The queue manager's file work has threads of its own: a burst of intake,
  // each enqueue holding a thread through its flushes, must not hold up the
  // deliveries that empty the queue, nor they the 250s.
  base::BlockingPool deliveryPool;
  // The console's and the control API's work: a configuration change
  // compiles the whole file (and waits for any other change), which must
  // never hold the threads that make intake durable. Two are plenty, as
  // changes take turns anyway.
  base::BlockingPool controlPool{2};
  // Login passwords (SMTP and console) are checked here: bcrypt is slow on
  // purpose, and a flood of logins must slow only logins, never intake.
  // At most half the cores, at a lower CPU priority, and a short queue;
  // beyond it logins are refused with a temporary error.
  base::BoundedPool passwordPool{
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4), 32, 10};
  // The SMTP listeners record themselves here; outbound mail never dials them.
  std::shared_ptr<base::ListenerSet> listeners = std::make_shared<base::ListenerSet>();
  std::optional<queue::Repository> queue;
  std::shared_ptr<engine::Manager> engine;
  std::shared_ptr<qmgr::Manager> qmgr;
  // What each authenticated user has sent, against the sending limits.
  std::unique_ptr<limits::UserCounts> sendingCounts;
};

// Step 2: the state directories, and the queue repaired from whatever a
// crash left before anything else may touch it. False after logging why.
bool openState(Process& p) {
  if (auto st = base::MkdirAll(p.cfg->QueueDir, 0750); !st) {
    p.log->Error("mkdir_queue", {{"err", st.error()}});
    return false;
  }
  if (auto st = base::MkdirAll(p.cfg->DataPath, 0750); !st) {
    p.log->Error("mkdir_data", {{"err", st.error()}});
    return false;
  }
  auto repo = queue::NewRepository(p.cfg->QueueDir);
  if (repo) {
    if (auto st = repo->Recover(*p.log); !st) repo = std::unexpected(st.error());
  }
  if (!repo) {
    p.log->Error("queue_init", {{"err", repo.error()}});
    return false;
  }
  p.queue.emplace(std::move(*repo));
  p.sendingCounts = std::make_unique<limits::UserCounts>(
      base::JoinPath(p.cfg->DataPath, limits::kCountsFile), *p.log);
  p.sendingCounts->StartFlusher();
  // IMAP logins follow the passwords of the file we start with. A failure
  // costs IMAP, not mail: say so and go on.
  if (auto st = control::WriteIMAPPasswd(*p.cfg, *p.log); !st) {
    p.log->Error("imap_passwd_failed", {{"path", p.cfg->IMAPPasswdFile}, {"err", st.error()}});
  }
  return true;
}

// What deliveries cut off by a crash left in Maildir tmp/ folders, swept
// on the pool while the server starts: nothing being written is that old.
void sweepMaildirTmp(Process& p) {
  asio::post(p.pool.pool(), [log = p.log.get(), store = p.engine->ActiveStore()] {
    const auto sweep = store->SweepInterrupted(base::Time::Now());
    if (sweep.removed > 0) log->Info("maildir_tmp_removed", {{"count", sweep.removed}});
    if (sweep.firstError) log->Warn("maildir_tmp_sweep", {{"err", *sweep.firstError}});
  });
}

// Step 3: the engine (with the development overlay re-applied on every
// reload when -config and -dev were both given), the certificate manager of
// the initial configuration, and the queue manager as a task of its own.
// False after logging why.
bool startEngine(Process& p) {
  engine::Preprocess reloadHook;
  if (!p.flags.config.empty() && p.flags.dev) {
    reloadHook = [](config::Loaded& next) { return config::ApplyDevWithConfig(next); };
  }
  auto eng = engine::NewManager(p.loaded, p.log.get(), std::move(reloadHook),
                                engine::Runtime{&p.pool, p.io.get_executor(), &p.ctx,
                                                p.listeners});
  if (!eng) {
    p.log->Error("engine_init", {{"err", eng.error()}});
    return false;
  }
  p.engine = *eng;

  if (p.cfg->CertManager) {
    if (auto st = p.cfg->CertManager->Start(p.ctx); !st) {
      p.log->Error("certmanager_start", {{"err", st.error()}});
      return false;
    }
  }

  // The queue manager's Run ends only with the context; any other end is
  // logged and the process goes on without it.
  auto qm = qmgr::New(qmgr::EngineView(p.engine), *p.queue, p.log.get(),
                      qmgr::Runtime{p.io.get_executor(), &p.deliveryPool});
  if (!qm) {
    p.log->Error("qmgr_stopped", {{"err", qm.error()}});
    return true;
  }
  p.qmgr = *qm;
  // With server.deliver_at_once, intake wakes the queue manager, so delivery
  // starts as soon as a message is durable instead of at the next scan;
  // without it a new message waits in incoming for that scan. Read at each
  // enqueue, so a reload switches it. Set before any listener runs.
  p.queue->OnEnqueued([weak = std::weak_ptr<qmgr::Manager>(p.qmgr),
                       eng = std::weak_ptr<const engine::Manager>(p.engine)] {
    const auto engine = eng.lock();
    if (!engine) return;
    const auto cfg = engine->ActiveConfig();
    if (!cfg || !cfg->DeliverAtOnce) return;
    if (auto manager = weak.lock()) manager->Wake();
  });
  asio::co_spawn(p.io, p.qmgr->Run(p.ctx),
                 [&p](std::exception_ptr failure, base::Status result) {
                   if (p.ctx.Cancelled()) return;
                   if (failure) {
                     p.log->Error("qmgr_stopped", {{"err", base::ExceptionText(failure)}});
                   } else if (!result) {
                     p.log->Error("qmgr_stopped", {{"err", result.error()}});
                   }
                 });
  return true;
}

// The background front ends: each is co_spawned on p.io with p.ctx, after
// the queue manager and before the SMTP listeners, and must never block
// the network thread.
bool startFrontEnds(Process& p) {
  // The console's built-in templates must parse; a broken build stops here
  // rather than serving half a console.
  if (auto st = admin::Start(p.ctx, p.loaded, &*p.queue, p.log.get(), p.engine,
                             admin::Runtime{p.io.get_executor(), &p.controlPool,
                                            &p.passwordPool, p.sendingCounts.get()});
      !st) {
    p.log->Error("admin_init", {{"err", st.error()}});
    return false;
  }
  controlapi::Start(p.ctx, p.loaded, &*p.queue, p.log.get(), p.engine,
                    controlapi::Runtime{p.io.get_executor(), &p.controlPool,
                                        p.sendingCounts.get()});
  return true;
}

// Every SMTP session holds a descriptor, and the common soft default of
// 1024 is below the session cap: take what the hard limit allows. Failing
// that, the process runs with the limit it has, and says so.
void raiseDescriptorLimit(base::Logger& log) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log.Warn("nofile_limit_unchanged", {{"err", base::Error::FromErrno("getrlimit", "", errno)}});
    return;
  }
  if (rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t soft = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log.Warn("nofile_limit_unchanged", {{"err", base::Error::FromErrno("setrlimit", "", errno)},
                                        {"soft", static_cast<uint64_t>(soft)},
                                        {"hard", static_cast<uint64_t>(rl.rlim_max)}});
  }
}

// The foreground task: the SMTP listeners; their end is the process's end.
asio::awaitable<base::Status> serveForeground(smtpserver::Server& smtpd, base::Context& ctx) {
  co_return co_await smtpd.ListenAndServe(ctx);
}

// Step 4: the SMTP listeners in the foreground until the context is
// cancelled (no error) or a listener ends (its result); then stop the
// certificate manager of the configuration in force now (a reload may have
// replaced the one started above) and cancel the context. Returns the exit
// status: 0 after an interrupt, 1 when a listener failed (at start, such
// as a port already taken, or later), so a supervisor sees the failure.
int serveUntilInterrupted(Process& p) {
  raiseDescriptorLimit(*p.log);
  smtpserver::Server smtpd(*p.engine, *p.log, *p.queue, p.pool,
                          smtpserver::Options{.PasswordPool = &p.passwordPool,
                                              .Listeners = p.listeners,
                                              .SendingCounts = p.sendingCounts.get()});
  int status = 0;
  asio::co_spawn(p.io, serveForeground(smtpd, p.ctx),
                 [&p, &status](std::exception_ptr failure, base::Status result) {
                   if (failure) {
                     p.log->Error("smtpd_stopped", {{"err", base::ExceptionText(failure)}});
                     status = 1;
                   } else if (!result) {
                     p.log->Error("smtpd_stopped", {{"err", result.error()}});
                     status = 1;
                   }
                   p.io.stop();
                 });
  p.io.run();

  if (auto current = p.loaded->CurrentConfig(); current && current->CertManager) {
    current->CertManager->Stop();
  }
  p.ctx.Cancel();
  return status;
}

// A message read whole for delivery is one large allocation. With glibc's
// sliding threshold, once such a buffer has been freed the next ones come
// from the heap of whichever pool thread read them and stay resident after
// they are freed: each of sixteen pool threads can keep a message's worth.
// A fixed threshold gives every buffer of 256 KiB or more a mapping of its
// own, returned when it is freed; smaller ones (lines, 64 KiB DATA pieces,
// records) stay in the heap as before.
void boundLargeBuffers() { (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

int run(int argc, char** argv) {
  if (const auto status = RunIfSendmail(argc, argv)) return *status;
  boundLargeBuffers();
  auto start = readFlagsAndConfig(argc, argv);
  if (!start) return start.error();
  Process p(std::move(*start));
  if (!openState(p) || !startEngine(p) || !startFrontEnds(p)) return 1;
  sweepMaildirTmp(p);
  const int status = serveUntilInterrupted(p);
  p.sendingCounts.reset();  // its last counts are written on the way out
  // Background tasks are not waited for: a delivery in progress is simply
  // cut off, which the durable queue is built to survive (a message still
  // arriving leaves a temp file that the next start removes). Leaving
  // without destructors keeps a busy blocking pool from holding the exit.
  std::_Exit(status);
}

}  // namespace

}  // namespace postern::server

int main(int argc, char** argv) { return postern::server::run(argc, argv); }
