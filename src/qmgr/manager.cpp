// The queue manager's scan loop and delivery coroutines; see manager.h.
// Coroutines run on the network thread and only wait there: every queue and
// mailbox operation goes to the blocking pool, the sender is awaited, so a
// slow exchanger or a slow fsync never holds up SMTP reception.
#include "qmgr/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "localdelivery/maildir.h"
#include "localdelivery/store.h"
#include "outbound/sender.h"
#include "qmgr/backoff.h"
#include "qmgr/envelope.h"
#include "qmgr/notices.h"
#include "queue/repository.h"

namespace postern::qmgr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const base::Error ErrCancelled("context canceled");

namespace {

bool hasPlan(const message::Meta& meta) {
  return meta.Delivery && meta.Delivery->Actions && !meta.Delivery->Actions->empty();
}

bool onlyLocalLeft(const message::Meta& meta) {
  return std::all_of(meta.Delivery->Actions->begin(), meta.Delivery->Actions->end(),
                     [](const message::DeliveryAction& a) {
                       return a.Done || a.Kind == message::kActionLocalInbox;
                     });
}

// The weaker of two protocols a delivery's copies went over; "" knows nothing.
std::string weakerTLS(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a == "none" || b == "none") return "none";
  return std::min(a, b);
}

}  // namespace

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
  auto ids = co_await base::RunBlocking(
      *rt_.Pool, [this, periodic]() -> base::Result<std::vector<std::string>> {
        sendOwedNotices();
        if (auto st = promoteIncomingNow(); !st) {
          log_.Warn("qmgr_promote_incoming", {{"err", st.error()}});
        }
        if (periodic) return std::vector<std::string>{};
        return q_.ListActiveReady();
      });
  if (periodic) {
    if (auto st = co_await promoteDeferred(now); !st) {
      log_.Warn("qmgr_promote_deferred", {{"err", st.error()}});
    }
    ids = co_await base::RunBlocking(*rt_.Pool, [this] { return q_.ListActiveReady(); });
  }
  if (!ids) {
    log_.Warn("qmgr_list_active", {{"err", ids.error()}});
    co_return;
  }
  corrupt_.Retain("active", {ids->begin(), ids->end()});
  for (const std::string& id : *ids) {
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
  co_return co_await base::RunBlocking(*rt_.Pool, [this] { return promoteIncomingNow(); });
}

base::Status Manager::promoteIncomingNow() {
  auto ids = q_.ListIncomingReady();
  if (!ids) return std::unexpected(ids.error());
  if (!ids->empty()) promoteBatch(*ids, false);
  return {};
}

// Each due message is claimed before its record is read and until it has
// moved: an operator's retry or delete, or the delivery that is deferring
// it, may be writing the record meanwhile.
asio::awaitable<base::Status> Manager::promoteDeferred(base::Time now) {
  std::vector<queue::CorruptRecord> bad;
  auto ids = co_await base::RunBlocking(*rt_.Pool, [&, now] {
    auto due = q_.ClaimDeferredReady(now, &bad);
    if (due && !due->empty()) {
      promoteBatch(*due, true);
      q_.Owners().Release(*due);
    }
    return due;
  });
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

// ---- one delivery -----------------------------------------------------------

// Order matters for crash safety: an action is marked done on disk before the
// next one starts, and the message is removed only after the last one.
asio::awaitable<void> Manager::deliverOne(base::Context& /*ctx*/, std::string id,
                                          base::Time now) {
  const auto cfg = eng_->ActiveConfig();
  const auto sender = eng_->ActiveSender();
  if (!cfg || !sender) co_return;

  struct Queued {
    message::Meta meta;
    std::string raw;
  };
  // Counted for the scan loop (see Run) until the trip is over, however
  // it ends.
  struct FileWork {
    explicit FileWork(Manager& m) : m(m) { ++m.fileWork_; }
    ~FileWork() { m.fileWorkDone(); }
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;
    Manager& m;
  };
  std::optional<FileWork> counted;
  counted.emplace(*this);
  auto queued = co_await base::RunBlocking(*rt_.Pool, [&]() -> std::optional<Queued> {
    const std::string dir = q_.ActivePath();
    auto meta = q_.ReadMeta(dir, id);
    if (!meta) {
      // Listed while an earlier delivery still held it, and removed, deferred
      // or bounced by that delivery since: nothing is wrong, and scans that
      // follow each other closely make this common.
      if (base::IsNotExist(meta.error())) {
        log_.Debug("qmgr_read_meta", {{"queue_id", id}, {"err", meta.error()}});
        return std::nullopt;
      }
      readFailed("qmgr_read_meta", id, meta.error());
      return std::nullopt;
    }
    auto raw = q_.ReadRaw(dir, id);
    if (!raw) {
      readFailed("qmgr_read_eml", id, raw.error());
      return std::nullopt;
    }
    corrupt_.Forget("active", id);
    // Mailbox copies are file work like the reads: a plan with nothing but
    // local actions left is carried out here, without going back and forth.
    // (Not a bounce left unfinished: see below.)
    const bool owedBounce = !meta->NoticeID.empty() && !meta->NoticeQueued;
    if (!owedBounce && hasPlan(*meta) && onlyLocalLeft(*meta)) {
      deliverLocal(id, *meta, *raw, *cfg, now);
      return std::nullopt;
    }
    return Queued{std::move(*meta), std::move(*raw)};
  });
  counted.reset();
  if (!queued) co_return;
  message::Meta& meta = queued->meta;
  const std::string& raw = queued->raw;

  // A bounce with a notice was decided and recorded, but the message never
  // reached the bounce directory (a crash, a failed move): finish that
  // bounce instead of delivering again.
  if (!meta.NoticeID.empty() && !meta.NoticeQueued) {
    co_await base::RunBlocking(*rt_.Pool, [&] { bounce(id, meta, true, std::nullopt); });
    co_return;
  }

  if (!hasPlan(meta)) {
    const deliver::Result res = co_await sender->LegacyDeliver(meta, raw);
    co_await base::RunBlocking(*rt_.Pool, [&] { finishLegacy(id, std::move(meta), now, res); });
    co_return;
  }

  std::string tls;  // the weakest protocol this run's SMTP deliveries used
  const size_t count = meta.Delivery->Actions->size();
  for (size_t i = 0; i < count; ++i) {
    const message::DeliveryAction action = (*meta.Delivery->Actions)[i];
    if (action.Done) continue;
    if (action.Kind == message::kActionLocalInbox) {
      const bool last = std::all_of(meta.Delivery->Actions->begin() + i + 1,
                                    meta.Delivery->Actions->end(),
                                    [](const message::DeliveryAction& a) { return a.Done; });
      const bool next = co_await base::RunBlocking(
          *rt_.Pool, [&] {
            return storeLocal(id, meta, i, last, *cfg, raw, now);
          });
      if (!next) co_return;
    } else if (action.Kind == message::kActionForward ||
               action.Kind == message::kActionRelaySMTP) {
      const std::string note = meta.QueueID + ":" + action.Kind;
      const std::string from = CopySender(*cfg, action, meta.Envelope.MailFrom, now);
      const deliver::Result res =
          co_await sender->Forward(cfg->Hostname, from, action.ForwardTo, raw, note);
      const bool next = co_await base::RunBlocking(
          *rt_.Pool, [&] { return finishForward(id, meta, i, res, now); });
      if (!next) co_return;
      tls = weakerTLS(tls, res.TLS.empty() ? "none" : res.TLS);
    } else {
      co_await base::RunBlocking(*rt_.Pool, [&] {
        meta.LastError = "unknown delivery action: " + action.Kind;
        Metrics().CountAction(ActionKind::Unknown, ActionResult::Bounced);
        if (cfg->BounceNotices && wantsNotice(meta)) {
          markFailed(meta, i, "", meta.LastError, "5.3.0", "5.0.0");
        }
        bounce(id, meta, false, BounceReason::UnknownAction);
      });
      co_return;
    }
  }
  co_await base::RunBlocking(*rt_.Pool, [&] { removeDelivered(id, meta, nullptr, tls); });
}

// The same walk as deliverOne's for a plan whose remaining actions are all
// local: each copy is recorded before the next, the message removed last.
void Manager::deliverLocal(const std::string& id, message::Meta& meta, const std::string& raw,
                           const config::Config& cfg, const base::Time& now) {
  const auto& actions = *meta.Delivery->Actions;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].Done) continue;
    const bool last = std::all_of(actions.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                  actions.end(),
                                  [](const message::DeliveryAction& a) { return a.Done; });
    if (!storeLocal(id, meta, i, last, cfg, raw, now)) return;
  }
  removeDelivered(id, meta, nullptr, "");
}

bool Manager::storeLocal(const std::string& id, message::Meta& meta, size_t index, bool last,
                         const config::Config& cfg, const std::string& raw,
                         const base::Time& now) {
  message::DeliveryAction& action = (*meta.Delivery->Actions)[index];
  const std::string& dataPath = cfg.DataPath;
  const bool traceHeaders = cfg.TraceHeaders;
  const bool maildir = cfg.MailboxStore == config::MailboxFormat::Maildir;
  // Only the mailbox copy carries these: the queued message, and what is
  // forwarded from it, stay as they were.
  std::string traced;
  if (traceHeaders) {
    traced = localdelivery::DeliveryHeaders(meta.Envelope.MailFrom, action.Mailbox);
    traced.append(raw);
  }
  const std::string_view stored = traceHeaders ? std::string_view(traced) : raw;
  // The last copy, when it is the queued message unchanged, can be the
  // queued file itself: its removal follows at once.
  std::optional<base::Status> linked;
  if (last && !traceHeaders) {
    if (auto active = q_.OpenState(q_.ActivePath())) {
      const std::string rawName = queue::Repository::RawName(id);
      auto st = maildir ? localdelivery::StoreMaildirLinked(dataPath, action.Mailbox, meta.QueueID,
                                                            cfg.Hostname, *active, rawName)
                        : localdelivery::StoreLinked(dataPath, action.Mailbox, meta.QueueID,
                                                     *active, rawName);
      if (st || !st.error().Is(localdelivery::ErrCannotLink)) linked = std::move(st);
    }
  }
  auto store = [&] {
    return maildir ? localdelivery::StoreMaildir(dataPath, action.Mailbox, meta.QueueID,
                                                 cfg.Hostname, stored)
                   : localdelivery::Store(dataPath, action.Mailbox, meta.QueueID, stored);
  };
  if (auto st = linked ? std::move(*linked) : store(); !st) {
    // Every store failure is temporary; max_queue_lifetime ends the retries.
    // A mailbox path that is no proper directory (a planted link, "..") is
    // never written through, and stays so however often we retry: it is
    // logged once per message, not at every attempt.
    const bool badPath = st.error().Is(localdelivery::ErrInvalidPathElements);
    if (!badPath || meta.LastError != st.error().Message()) {
      log_.Error("local_delivery_failed",
                 {{"queue_id", id}, {"mailbox", action.Mailbox}, {"err", st.error()}});
    }
    deferMessage(id, std::move(meta), now, st.error().Message(), Failure{index, ""});
    return false;
  }
  action.Done = true;
  Metrics().CountAction(ActionKind::LocalInbox, ActionResult::Delivered);
  // The last action needs no record: the removal follows at once, and a
  // crash in between only repeats this store, which replaces the same file
  // (or, in a Maildir, finds it and keeps it).
  // That saves two of the five flushes of a purely local delivery.
  if (!last && !recordDone(id, meta)) return false;
  log_.Info("local_delivery_ok", {{"queue_id", id}, {"mailbox", action.Mailbox}});
  return true;
}

bool Manager::finishForward(const std::string& id, message::Meta& meta, size_t index,
                             const deliver::Result& res, const base::Time& now) {
  message::DeliveryAction& action = (*meta.Delivery->Actions)[index];
  const ActionKind kind = KindOf(action.Kind);
  if (res.Success) {
    action.Done = true;
    if (!recordDone(id, meta)) return false;
    Metrics().CountAction(kind, ActionResult::Delivered);
    Metrics().CountRelayed(res.TLS);
    if (logTLS()) {
      log_.Info("forward_ok", {{"queue_id", id},
                               {"to", action.ForwardTo},
                               {"detail", res.Detail},
                               {"tls", res.TLS.empty() ? "none" : res.TLS}});
    } else {
      log_.Info("forward_ok",
                {{"queue_id", id}, {"to", action.ForwardTo}, {"detail", res.Detail}});
    }
    return true;
  }
  if (res.Permanent) {
    meta.LastError = res.Detail;
    meta.LastResponse = res.Detail;
    Metrics().CountAction(kind, ActionResult::Bounced);
    const auto cfg = eng_->ActiveConfig();
    if (cfg && cfg->BounceNotices && wantsNotice(meta)) {
      markFailed(meta, index, res.Reply, res.Detail, "5.0.0", "5.0.0");
    }
    bounce(id, meta, true, BounceReason::Permanent);
    return false;
  }
  // Temporary, or a result that sets no flag at all: try again later.
  deferMessage(id, std::move(meta), now, res.Detail, Failure{index, res.Reply});
  return false;
}

bool Manager::recordDone(const std::string& id, const message::Meta& meta) {
  if (auto st = q_.WriteMeta(q_.ActivePath(), id, meta); !st) {
    // The action will be carried out again at the next scan.
    log_.Error("qmgr_write_meta", {{"queue_id", id}, {"err", st.error()}});
    return false;
  }
  return true;
}

// Crash-safe with notices: the notice's identifier is on disk, in active,
// before the move, so a bounce interrupted at any point ends in exactly one
// notice (see notices.cpp).
void Manager::bounce(const std::string& id, message::Meta meta, bool logSuccess,
                     std::optional<BounceReason> reason) {
  const auto cfg = eng_->ActiveConfig();
  const bool notify = cfg && cfg->BounceNotices && wantsNotice(meta);
  if (notify && meta.NoticeID.empty() && !prepareNotice(id, meta)) return;
  if (auto st = q_.MoveActiveToBounce(id, meta); !st) {
    log_.Error("qmgr_bounce_failed", {{"queue_id", id}, {"err", st.error()}});
    return;
  }
  if (reason) Metrics().Bounced[static_cast<size_t>(*reason)].Add();
  if (logSuccess) {
    log_.Warn("delivery_permanent_failure", {{"queue_id", id}, {"detail", meta.LastError}});
  }
  if (!meta.NoticeID.empty() && !meta.NoticeQueued) queueNotice(id, std::move(meta));
}

bool Manager::logTLS() const {
  const auto cfg = eng_->ActiveConfig();
  return cfg && cfg->OutboundTLSSet;
}

void Manager::readFailed(std::string_view event, const std::string& id,
                         const base::Error& err) {
  if (err.Is(queue::ErrCorruptRecord)) {
    const std::string dir = q_.ActivePath();
    if (!corrupt_.FirstSighting("active", id, q_.Version(dir, id))) return;
  }
  log_.Error(event, {{"queue_id", id}, {"err", err}});
}

void Manager::removeDelivered(const std::string& id, const message::Meta& meta,
                              const std::string* legacyDetail, const std::string& tls) {
  if (auto st = q_.Remove(q_.ActivePath(), id); !st) {
    log_.Error("qmgr_remove_failed", {{"queue_id", id}, {"err", st.error()}});
    return;
  }
  Metrics().Delivered.Add();
  if (!meta.CreatedAt.IsZero()) {
    const auto waited = base::Time::Now().Sub(meta.CreatedAt);
    Metrics().Latency.Observe(std::chrono::duration<double>(waited).count());
  }
  const std::string tlsText = tls.empty() ? "none" : tls;
  if (legacyDetail != nullptr) {
    if (logTLS()) {
      log_.Info("delivery_success",
                {{"queue_id", id}, {"detail", *legacyDetail}, {"tls", tlsText}});
    } else {
      log_.Info("delivery_success", {{"queue_id", id}, {"detail", *legacyDetail}});
    }
  } else if (logTLS()) {
    log_.Info("delivery_success", {{"queue_id", id}, {"tls", tlsText}});
  } else {
    log_.Info("delivery_success", {{"queue_id", id}});
  }
}

void Manager::finishLegacy(const std::string& id, message::Meta meta, const base::Time& now,
                           const deliver::Result& res) {
  if (res.Success) {
    Metrics().CountAction(ActionKind::Legacy, ActionResult::Delivered);
    Metrics().CountRelayed(res.TLS);
    removeDelivered(id, meta, &res.Detail, res.TLS);
    return;
  }
  // Only a permanent answer bounces; the Temporary flag itself is not looked at.
  if (!res.Permanent) {
    deferMessage(id, std::move(meta), now, res.Detail, Failure{std::nullopt, res.Reply});
    return;
  }
  meta.LastError = res.Detail;
  meta.LastResponse = res.Detail;
  Metrics().CountAction(ActionKind::Legacy, ActionResult::Bounced);
  bounce(id, std::move(meta), true, BounceReason::Permanent);
}

void Manager::deferMessage(const std::string& id, message::Meta meta, const base::Time& now,
                           const std::string& detail, const Failure& failure) {
  const auto cfg = eng_->ActiveConfig();
  // Without a configuration there is no retry policy; the message stays in
  // active and the next scan tries it again.
  if (!cfg) return;
  // A count read from disk may sit at the maximum already; it stops there.
  if (meta.Attempts < std::numeric_limits<int64_t>::max()) meta.Attempts += 1;
  meta.LastError = detail;
  meta.LastResponse = detail;
  // Retrying for ever would hide a mistyped domain from everyone; past its
  // lifetime a message goes to the bounce directory for the operator.
  // Records without a creation time are not aged.
  const ActionKind kind = failure.Action && hasPlan(meta)
                             ? KindOf((*meta.Delivery->Actions)[*failure.Action].Kind)
                             : ActionKind::Legacy;
  if (!meta.CreatedAt.IsZero() && meta.CreatedAt.Add(cfg->MaxQueueLifetime) <= now) {
    meta.LastError = "expired after " + cfg->MaxQueueLifetimeText + ": " + detail;
    Metrics().CountAction(kind, ActionResult::Bounced);
    if (cfg->BounceNotices && wantsNotice(meta) && failure.Action) {
      markFailed(meta, *failure.Action, failure.Reply, detail, "4.4.7", "4.4.7");
    }
    bounce(id, std::move(meta), true, BounceReason::Expired);
    return;
  }
  Metrics().CountAction(kind, ActionResult::Deferred);
  meta.NextAttempt = NextAttemptTime(now, meta.Attempts, cfg->Retry);
  log_.Warn("delivery_temporary_failure", {{"queue_id", id},
                                           {"attempt", meta.Attempts},
                                           {"next", meta.NextAttempt},
                                           {"detail", detail}});
  if (auto st = q_.MoveActiveToDeferred(id, meta); !st) {
    log_.Error("qmgr_defer_failed", {{"queue_id", id}, {"err", st.error()}});
    return;
  }
  Metrics().Deferred.Add();
}

}  // namespace postern::qmgr
