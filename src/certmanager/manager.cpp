// Building, reloading, starting and stopping the certificate manager, and
// the polling task of file mode. The polling task compares modification
// times only; the files are read when the later of the two times has moved
// strictly forward, and a reload that fails is retried only after the next
// such move, so a broken pair costs one read per change, not one per tick.
#include "certmanager/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "certmanager/acme.h"
#include "certmanager/challenge.h"
#include "certmanager/file.h"
#include "certmanager/listener.h"
#include "certmanager/runner.h"

namespace postern::certmanager {

namespace asio = boost::asio;

namespace {

constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(60);
// How often a waiting polling task looks at the cancellation context.
constexpr base::Duration kCancelCheck = std::chrono::seconds(1);
// Stop's grace for the challenge listener's requests in progress.
constexpr std::chrono::milliseconds kStopGrace(5000);

base::Result<base::Time> mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(base::Error::FromErrno("stat", path, errno));
  base::Time t;
  t.unix_seconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return t;
}

// The later modification time of the two files: a new pair may arrive
// certificate first or key first.
base::Result<base::Time> certKeyMtime(const std::string& certFile, const std::string& keyFile) {
  auto cert = mtimeOf(certFile);
  if (!cert) return cert;
  auto key = mtimeOf(keyFile);
  if (!key) return key;
  return *key > *cert ? *key : *cert;
}

}  // namespace

base::Result<std::shared_ptr<Manager>> New(base::Logger* log, Options opts) {
  std::shared_ptr<Manager> m(new Manager());
  m->log_ = &base::OrDefault(log);
  std::string mode = base::ToLower(base::TrimSpace(opts.Mode));
  if (mode.empty()) mode = "file";
  if (mode == "file") {
    m->certFile_ = std::string(base::TrimSpace(opts.FileCertFile));
    m->keyFile_ = std::string(base::TrimSpace(opts.FileKeyFile));
    auto src = fileSource::New(m->certFile_, m->keyFile_);
    if (!src) return std::unexpected(src.error());
    m->src_ = std::move(*src);
    m->reloadOnChange_ = opts.FileReloadOnChange;
    m->pollInterval_ = opts.FilePollInterval > base::Duration::zero() ? opts.FilePollInterval
                                                                      : kDefaultPollInterval;
    return m;
  }
  if (mode == "letsencrypt") {
    auto src = acmeSource::New(opts);
    if (!src) return std::unexpected(src.error());
    m->acme_ = *src;
    m->src_ = std::move(*src);
    m->acmeChallenge_ = m->acme_->Challenges();
    m->acmeHTTPListen_ = std::string(base::TrimSpace(opts.ACMEHTTPListen));
    return m;
  }
  // Validation refuses other modes before a manager is built; this guards
  // callers that skip it.
  return base::Fail("certmanager: unknown mode " + base::Quote(opts.Mode));
}

Manager::~Manager() { Stop(); }

std::string Manager::Mode() const { return src_->Mode(); }

std::shared_ptr<asio::ssl::context> Manager::TLSConfig() const { return src_->TLSConfig(); }

Snapshot Manager::Snapshot() const { return src_->Snapshot(); }

base::Status Manager::Reload() {
  auto st = src_->Reload(nullptr);
  if (!st) {
    log_->Error("cert_reload_failed", {{"err", st.error()}});
    return st;
  }
  log_->Info("cert_reload_ok", {{"mode", src_->Mode()}});
  return {};
}

base::Status Manager::Reload(base::Context&) { return Reload(); }

namespace {

// The polling task of file mode (pollFiles). Ends on the runner's stop or
// on cancellation of ctx.
// lastSeen is the time found when the task was started; polls counts each
// look, polling says whether the task runs.
asio::awaitable<void> pollFiles(Manager* m, runner* r, base::Context* ctx, base::Logger* log,
                                std::string certFile, std::string keyFile, base::Duration interval,
                                base::Time lastSeen, std::atomic<uint64_t>* polls,
                                std::atomic<bool>* polling) {
  struct Running {
    explicit Running(std::atomic<bool>* flag) : flag(flag) { flag->store(true); }
    ~Running() { flag->store(false, std::memory_order_release); }
    std::atomic<bool>* flag;
  } running(polling);
  // The work takes copies of the paths: it must not reach into this
  // coroutine's frame (see base/blocking.h).
  auto stat = [r, certFile, keyFile]() {
    auto look = [certFile, keyFile] { return certKeyMtime(certFile, keyFile); };
    return base::RunBlocking(r->pool(), std::move(look));
  };
  auto nextTick = std::chrono::steady_clock::now() + interval;
  while (true) {
    while (std::chrono::steady_clock::now() < nextTick) {
      const auto left = nextTick - std::chrono::steady_clock::now();
      const auto slice =
          std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(left), kCancelCheck);
      if (!co_await r->Sleep(slice) || ctx->Cancelled()) co_return;
    }
    // A ticker: the next tick is due one interval after this one, however
    // long the reload takes (a late tick is not made up twice).
    nextTick = std::max(nextTick + interval, std::chrono::steady_clock::now());
    auto now = co_await stat();
    polls->fetch_add(1, std::memory_order_release);
    if (!now) {
      log->Warn("cert_poll_stat", {{"err", now.error()}});
      continue;
    }
    if (!(*now > lastSeen)) continue;
    auto st = co_await base::RunBlocking(r->pool(), [m] { return m->Reload(); });
    lastSeen = *now;
    if (!st) log->Warn("cert_hot_reload_failed", {{"err", st.error()}});
  }
}

}  // namespace

base::Status Manager::Start(base::Context& ctx) {
  std::lock_guard lock(lifeMu_);
  if (running_) return {};
  const bool poll = reloadOnChange_ && !certFile_.empty() && src_->Mode() == "file";
  const bool acme = acme_ && src_->Mode() == "letsencrypt";
  if (!poll && !acme) return {};
  auto r = std::make_unique<runner>();
  if (poll) {
    // The starting point is taken here, not in the task, so that a change
    // made as soon as Start returns is a change.
    base::Time lastSeen;
    if (auto first = certKeyMtime(certFile_, keyFile_); first) {
      lastSeen = *first;
    } else {
      // Zero: the first look that finds both files reloads them.
      log_->Warn("cert_poll_stat", {{"err", first.error()}});
    }
    asio::co_spawn(
        r->io(), pollFiles(this, r.get(), &ctx, log_, certFile_, keyFile_, pollInterval_, lastSeen,
                                &polls_, &polling_),
        asio::detached);
  }
  if (acme) {
    // A cache that cannot be read or written is the one failure reported
    // here; the authority being away is the background loop's business.
    if (auto st = acme_->Prepare(*log_); !st) return st;
    if (acmeChallenge_) launchChallengeListener(*r, *log_, acmeHTTPListen_, acmeChallenge_);
    acme_->Launch(*r, *log_);
  }
  r->Run();
  running_ = std::move(r);
  return {};
}

void Manager::Stop() {
  std::lock_guard lock(lifeMu_);
  if (!running_) return;
  running_->Shutdown(kStopGrace);
  running_.reset();
}

}  // namespace postern::certmanager
