// The queue manager's scan loop: the periodic and early scans, promotion,
// the slot limit and the in-flight set; see manager.h (the deliveries it
// starts are delivery.cpp). Coroutines run on the network thread and only
// wait there: every queue operation goes to the blocking pool, so a slow
// fsync never holds up SMTP reception.
#include "qmgr/manager.h"

#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "queue/repository.h"

namespace postern::qmgr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const base::Error ErrCancelled("context canceled");

base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<const Engine> eng,
                                           const queue::Repository& q, base::Logger* log,
                                           Runtime rt) {
  if (!eng) return base::Fail("qmgr: no engine");
  const auto cfg = eng->ActiveConfig();
  if (!cfg) return base::Fail("qmgr: no active configuration");
  if (rt.Pool == nullptr) return base::Fail("qmgr: no blocking pool");
  std::shared_ptr<Manager> m(new Manager(std::move(eng), q, base::OrDefault(log), std::move(rt)));
  // A ticker needs a positive period; a zero or negative interval in the
  // file means the default rather than a busy loop.
  const base::Duration scan = cfg->QMGRScanIntervalDuration();
  m->scanEvery_ = scan > base::Duration::zero() ? scan : config::kDefaultScanInterval;
  m->slots_ =
      cfg->DeliverConcurrency > 0 ? cfg->DeliverConcurrency : config::kDefaultConcurrency;
  m->freeSlots_ = m->slots_;
  return m;
}

Manager::Manager(std::shared_ptr<const Engine> eng, const queue::Repository& q,
                 base::Logger& log, Runtime rt)
    : eng_(std::move(eng)),
      q_(q),
      log_(log),
      rt_(std::move(rt)),
      scanEvery_(config::kDefaultScanInterval),
      slots_(config::kDefaultConcurrency),
      freeSlots_(config::kDefaultConcurrency),
      slotFreed_(rt_.Executor),
      wakeTimer_(rt_.Executor) {}

std::string Manager::ActiveDir() const { return q_.ActivePath(); }

// ---- scan loop --------------------------------------------------------------

asio::awaitable<base::Status> Manager::Run(base::Context& ctx) {
  const auto self = shared_from_this();
  using Clock = asio::steady_timer::clock_type;
  const auto period = std::chrono::duration_cast<Clock::duration>(scanEvery_);
  const auto start = Clock::now();
  // Ticks fall on start + k*period. A tick that falls due while a scan runs
  // is served at once when the scan ends; further missed ones are dropped,
  // so a slow scan is never followed by a burst of catch-up scans.
  auto firstTickAfter = [&](Clock::time_point t) {
    return start + (((t - start) / period) + 1) * period;
  };
  asio::steady_timer ticker(rt_.Executor);
  Clock::time_point taken = start;
  for (;;) {
    if (ctx.Cancelled()) co_return base::Fail(ErrCancelled);
    const Clock::time_point due = firstTickAfter(taken);
    // A wake-up that came during the last scan is served once no delivery
    // is busy with the queue's or a mailbox's files (a send over the network
    // does not count): on an idle server at once, under load with every
    // message that arrived meanwhile in one scan, whose moves and mailbox
    // copies then share their flushes instead of paying one set each.
    while (!(woken_ && fileWork_ == 0) && Clock::now() < due) {
      ticker.expires_at(due);
      wakeTimer_.expires_at(Clock::time_point::max());
      co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                wakeTimer_.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      if (ctx.Cancelled()) co_return base::Fail(ErrCancelled);
    }
    woken_ = false;
    // Early scans leave the periodic schedule as it was; a tick that falls
    // due meanwhile is served by the next scan, which is then a full one.
    const Clock::time_point begun = Clock::now();
    const bool periodic = begun >= due;
    if (periodic) taken = begun;
    co_await tick(ctx, base::Time::Now(), periodic);
  }
}

void Manager::Wake() {
  if (wakePosted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(rt_.Executor, [self = shared_from_this()] {
    // Cleared before the scan is asked for, so a Wake() after this line
    // posts again rather than being lost.
    self->wakePosted_.store(false, std::memory_order_release);
    self->woken_ = true;
    self->wakeTimer_.cancel();
  });
}

asio::awaitable<void> Manager::tick(base::Context& ctx, base::Time now, bool periodic) {
  const auto self = shared_from_this();
  ++scans_;
  // Owed notices first, so one queued now is promoted with the rest. An
  // early scan, which may come for every message or two, makes a single
  // trip to the pool: each trip costs two thread switches.
  // Work for the pool takes what it needs by value, the manager included
  // (see base/blocking.h).
  auto first = [self, periodic]() -> base::Result<std::vector<std::string>> {
    self->sendOwedNotices();
    if (auto st = self->promoteIncomingNow(); !st) {
      self->log_.Warn("qmgr_promote_incoming", {{"err", st.error()}});
    }
    if (periodic) return std::vector<std::string>{};
    return self->listActive();
  };
  auto ids = co_await base::RunBlocking(*rt_.Pool, std::move(first));
  if (periodic) {
    if (auto st = co_await promoteDeferred(now); !st) {
      log_.Warn("qmgr_promote_deferred", {{"err", st.error()}});
    }
    auto list = [self] { return self->listActive(); };
    ids = co_await base::RunBlocking(*rt_.Pool, std::move(list));
  }
  if (!ids) {
    log_.Warn("qmgr_list_active", {{"err", ids.error()}});
    co_return;
  }
  corrupt_.Retain("active", {ids->begin(), ids->end()});
  for (const std::string& id : arrange(*ids)) {
    if (ctx.Cancelled()) co_return;
    // Still being delivered from an earlier scan.
    if (!tryAcquire(id)) continue;
    // While every slot is busy the whole loop waits here, by design: the
    // semaphore is what bounds outbound connections and disk load.
    co_await acquireSlot();
    if (ctx.Cancelled()) {
      releaseSlot();
      release(id);
      co_return;
    }
    asio::co_spawn(rt_.Executor, deliveryTask(ctx, id, now),
                   [this, self, id](const std::exception_ptr& failure) {
                     if (!failure) return;
                     log_.Error("qmgr_delivery_aborted",
                                {{"queue_id", id}, {"err", base::ExceptionText(failure)}});
                   });
  }
}

asio::awaitable<base::Status> Manager::promoteIncoming() {
  auto promote = [self = shared_from_this()] { return self->promoteIncomingNow(); };
  co_return co_await base::RunBlocking(*rt_.Pool, std::move(promote));
}

base::Status Manager::promoteIncomingNow() {
  std::vector<std::string> skipped;
  auto ids = q_.ListIncomingReady(&skipped);
  if (!ids) return std::unexpected(ids.error());
  reportSkipped(q_.IncomingPath(), skipped);
  if (!ids->empty()) promoteBatch(*ids, false);
  return {};
}

// Each due message is claimed before its record is read and until it has
// moved: an operator's retry or delete, or the delivery that is deferring
// it, may be writing the record meanwhile.
asio::awaitable<base::Status> Manager::promoteDeferred(base::Time now) {
  struct Promoted {
    base::Result<std::vector<std::string>> ids;
    std::vector<queue::CorruptRecord> bad;
  };
  auto promote = [self = shared_from_this(), now] {
    Promoted out;
    std::vector<std::string> skipped;
    out.ids = self->q_.ClaimDeferredReady(now, &out.bad, &skipped);
    if (out.ids) self->reportSkipped(self->q_.DeferredPath(), skipped);
    if (out.ids && !out.ids->empty()) {
      self->promoteBatch(*out.ids, true);
      self->q_.Owners().Release(*out.ids);
    }
    return out;
  };
  Promoted promoted = co_await base::RunBlocking(*rt_.Pool, std::move(promote));
  const auto& ids = promoted.ids;
  const auto& bad = promoted.bad;
  if (!ids) co_return std::unexpected(ids.error());
  // A corrupt deferred record is never due; say so once, not every scan.
  const std::string state = "deferred";
  std::set<std::string> present;
  for (const auto& rec : bad) {
    present.insert(rec.id);
    if (corrupt_.FirstSighting(state, rec.id, rec.version)) {
      log_.Error("qmgr_read_meta", {{"queue_id", rec.id}, {"err", rec.err}});
    }
  }
  corrupt_.Retain(state, present);
  co_return base::Status{};
}

// Each move needs the two directories flushed; after a burst there may be
// thousands of moves. One batch renames them all and then flushes each
// directory once, so the first delivery waits for two flushes, not for
// two per message.
void Manager::promoteBatch(const std::vector<std::string>& ids, bool fromDeferred) {
  const auto results =
      fromDeferred ? q_.MoveAllDeferredToActive(ids) : q_.PromoteAllIncomingToActive(ids);
  const char* from = fromDeferred ? "deferred" : "incoming";
  const char* skipped = fromDeferred ? "qmgr_skip_deferred" : "qmgr_skip_incoming";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!results[i]) {
      log_.Debug(skipped, {{"queue_id", ids[i]}, {"err", results[i].error()}});
      continue;
    }
    log_.Info("qmgr_promoted", {{"queue_id", ids[i]}, {"from", from}, {"to", "active"}});
  }
}

base::Result<std::vector<std::string>> Manager::listActive() {
  std::vector<std::string> skipped;
  auto ids = q_.ListActiveReady(&skipped);
  if (ids) reportSkipped(q_.ActivePath(), skipped);
  return ids;
}

// A directory where a file of a message belongs is never a message, and
// nothing here removes it; say so once, not at every scan.
void Manager::reportSkipped(const std::string& dir, const std::vector<std::string>& paths) {
  std::set<std::string> now(paths.begin(), paths.end());
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mu_);
    auto& seen = skipped_[dir];
    for (const auto& path : now) {
      if (!seen.contains(path)) fresh.push_back(path);
    }
    seen = std::move(now);
  }
  for (const auto& path : fresh) {
    log_.Warn("qmgr_entry_skipped", {{"path", path}, {"reason", "not a regular file"}});
  }
}

// ---- in-flight set and slots -----------------------------------------------

void Manager::fileWorkDone() {
  if (--fileWork_ == 0 && woken_) wakeTimer_.cancel();
}

bool Manager::tryAcquire(const std::string& id) { return q_.Owners().TryClaim(id); }

void Manager::release(const std::string& id) { q_.Owners().Release(id); }

size_t Manager::inflightCount() const { return q_.Owners().Count(); }

asio::awaitable<void> Manager::acquireSlot() {
  while (freeSlots_ == 0) {
    slotFreed_.expires_at(asio::steady_timer::time_point::max());
    co_await slotFreed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  --freeSlots_;
}

void Manager::releaseSlot() {
  ++freeSlots_;
  slotFreed_.cancel();
}

asio::awaitable<void> Manager::deliveryTask(base::Context& ctx, std::string id, base::Time now) {
  const auto self = shared_from_this();
  // An exception here is a bug (outcomes are values); it must cost this one
  // attempt, not the process nor the slot. The message stays in active for
  // the next scan.
  try {
    co_await deliverOne(ctx, id, now);
  } catch (...) {
    log_.Error("qmgr_delivery_aborted",
               {{"queue_id", id}, {"err", base::ExceptionText(std::current_exception())}});
  }
  releaseSlot();
  release(id);
}

}  // namespace postern::qmgr
