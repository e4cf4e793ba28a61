// The control service's identity and wiring: its sentinels, construction,
// the engine binding and ApplyRuntime, which hands the engine's reload to
// the blocking pool so no network thread waits on file I/O or a certificate
// manager. Errors are values; see service.h.
#include "control/service.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "control/imap_passwd.h"
#include "engine/manager.h"

namespace postern::control {

const base::Error ErrDuplicateDomain("duplicate domain");
const base::Error ErrDuplicateMailbox("duplicate mailbox address");
const base::Error ErrDuplicateAlias("duplicate alias address");
const base::Error ErrUnknownDomain("domain is not listed under domains");
const base::Error ErrDomainNotFound("domain not found");
const base::Error ErrMailboxNotFound("mailbox not found");
const base::Error ErrAliasNotFound("alias not found");
const base::Error ErrInvalidAddress("invalid email address");
const base::Error ErrEmptyDomainName("domain name is required");
const base::Error ErrMailboxNoDelivery("mailbox needs local_inbox and/or forward_to");
const base::Error ErrAliasMailboxConflict("address is both mailbox and alias");
const base::Error ErrAliasNoDestinations("alias requires at least one destination");
const base::Error ErrNoConfigPath(
    "no config file path: start server with -config to enable saving from the admin UI");
const base::Error ErrNoRuntime("control: no runtime manager bound");
const base::Error ErrConcurrentChange("conflicts with a concurrent change");
const base::Error ErrDomainInUse("domain still has mailboxes or aliases");
const base::Error ErrMailboxInUse("mailbox is still an alias destination");
const base::Error ErrInvalidName("invalid name");

namespace {

class engineApplier final : public ReloadApplier {
 public:
  explicit engineApplier(std::shared_ptr<engine::Manager> eng) : eng_(std::move(eng)) {}
  // Certificate managers a reload starts are bound to the process context,
  // not to the caller's, so the request context is not passed on.
  base::Status Reload(base::Context&) override { return eng_->Reload(); }

 private:
  std::shared_ptr<engine::Manager> eng_;
};

}  // namespace

std::shared_ptr<Service> New(std::shared_ptr<config::Loaded> loaded,
                             const queue::Repository* queue, base::Logger* log,
                             base::BlockingPool& pool) {
  std::shared_ptr<Service> svc(new Service());
  svc->loaded_ = std::move(loaded);
  svc->queue_ = queue;
  svc->log_ = &base::OrDefault(log);
  svc->pool_ = &pool;
  svc->clock_ = [] { return base::Time::Now(); };
  return svc;
}

void Service::BindEngine(std::shared_ptr<ReloadApplier> eng) {
  std::unique_lock lock(mu_);
  eng_ = std::move(eng);
}

void Service::BindEngine(std::shared_ptr<engine::Manager> eng) {
  BindEngine(eng ? std::make_shared<engineApplier>(std::move(eng))
                 : std::shared_ptr<ReloadApplier>());
}

boost::asio::awaitable<base::Status> Service::ApplyRuntime(base::Context& ctx) {
  // Even the binding is read on the pool: a mutation in progress holds mu_
  // for the length of a compile and an fsync.
  co_return co_await base::RunBlocking(*pool_, [this, &ctx]() -> base::Status {
    std::shared_ptr<ReloadApplier> eng;
    {
      std::shared_lock lock(mu_);
      eng = eng_;
    }
    if (!eng) return base::Fail(ErrNoRuntime);
    if (auto st = eng->Reload(ctx); !st) return st;
    // IMAP logins follow the configuration in force, like SMTP ones: a
    // password set or revoked takes effect for both here, at the apply. The
    // reload itself succeeded, so a failure here is logged, not returned.
    if (!loaded_) return {};
    const auto edits = loaded_->LockEdits();
    if (const auto cfg = loaded_->CurrentConfig()) {
      if (auto st = WriteIMAPPasswd(*cfg, *log_); !st) {
        log_->Error("imap_passwd_failed", {{"path", cfg->IMAPPasswdFile}, {"err", st.error()}});
      }
    }
    return {};
  });
}

base::Time Service::clockNow() const { return clock_ ? clock_() : base::Time::Now(); }

}  // namespace postern::control
