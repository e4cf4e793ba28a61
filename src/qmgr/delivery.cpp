// The I/O side of one delivery: the plan walk (walk.h) decides, this file
// reads the record, stores mailbox copies, sends, writes the record and
// moves or removes the message, logging and counting each outcome. File
// work runs on the blocking pool, as many steps as it can in one trip; a
// send, and a hand-over of mailbox copies to an LMTP peer, is awaited on
// the network thread. The order is what keeps a
// delivery crash-safe: an action is marked done on disk before the next
// one starts, and the message is removed only after the last one.
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/blocking.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "localdelivery/mailbox_store.h"
#include "localdelivery/store.h"
#include "outbound/dev.h"
#include "outbound/sender.h"
#include "qmgr/delivery.h"
#include "qmgr/envelope.h"
#include "qmgr/manager.h"
#include "qmgr/notice_marks.h"
#include "queue/repository.h"

namespace postern::qmgr {

namespace asio = boost::asio;

namespace {

// The weaker of two protocols a delivery's copies went over; "" knows nothing.
std::string weakerTLS(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a == "none" || b == "none") return "none";
  return std::min(a, b);
}

// The largest queued message a delivery reads. Intake stores at most
// max_message_size plus a trace line, and a notice is smaller still; twice
// the limit and a mebibyte leaves room for mail accepted before the limit
// was lowered to half, while a planted file of gigabytes is refused from
// its size alone, before a byte is read (and stays where it is, reported
// once as corrupt). A mailbox copy holds its message in memory, so this
// also bounds what concurrent local deliveries can hold at once; a sent
// copy is streamed from the file.
size_t rawLimit(const config::Config& cfg) {
  const int64_t limit =
      cfg.MaxMessageBytes > 0 ? cfg.MaxMessageBytes : config::kDefaultMaxMessageBytes;
  constexpr int64_t kSlack = int64_t{1} << 20;
  if (limit > (std::numeric_limits<int64_t>::max() - kSlack) / 2) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(2 * limit + kSlack);
}

}  // namespace

asio::awaitable<void> Manager::deliverOne(base::Context& /*ctx*/, std::string id,
                                          base::Time now) {
  const auto cfg = eng_->ActiveConfig();
  const auto sender = eng_->ActiveSender();
  const auto store = eng_->ActiveStore();
  if (!cfg || !sender || !store) co_return;
  const auto self = shared_from_this();
  auto d = std::make_shared<Delivery>();
  d->id = std::move(id);
  d->cfg = cfg;
  d->store = store;
  d->policy = PolicyOf(*cfg, now);

  // Counted for the scan loop (see Run) until the first trip is over,
  // however it ends.
  struct FileWork {
    explicit FileWork(Manager& m) : m(m) { ++m.fileWork_; }
    ~FileWork() { m.fileWorkDone(); }
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;
    Manager& m;
  };
  std::optional<FileWork> counted;
  counted.emplace(*this);
  // Work for the pool holds the delivery and the manager itself, never the
  // coroutine's locals (see base/blocking.h).
  auto begin = [self, d] { return self->beginDelivery(*d); };
  std::optional<size_t> send = co_await base::RunBlocking(*rt_.Pool, std::move(begin));
  counted.reset();

  // The walk stops at each send, and with a store that hands copies over
  // at each mailbox copy: the sender or the store's peer is awaited here,
  // on the network thread, and the answer goes back to the walk on the pool.
  while (send) {
    const message::DeliveryAction& action = (*d->meta.Delivery->Actions)[*send];
    if (action.Kind == message::kActionLocalInbox) {
      co_await handOver(*d);
      auto settle = [self, d, index = *send] {
        return self->walkFiles(*d, self->handedOverOutcome(*d, index));
      };
      send = co_await base::RunBlocking(*rt_.Pool, std::move(settle));
      continue;
    }
    // With destinations: their limits, one transaction each, and feedback.
    if (cfg->Destinations) {
      send = co_await sendToDestination(d, sender, *send);
      continue;
    }
    const std::string note = d->meta.Delivery->Legacy ? std::string(outbound::kLegacyNote)
                                                      : d->meta.QueueID + ":" + action.Kind;
    const std::string from = CopySender(*cfg, action, d->meta.Envelope.MailFrom, d->policy.Now);
    d->sent = co_await sender->Forward(cfg->Hostname, from, action.ForwardTo, d->body, note,
                                       d->meta.DKIMDomain);
    auto settle = [self, d, index = *send] {
      return self->walkFiles(*d, Outcome::Sent(index, d->sent));
    };
    send = co_await base::RunBlocking(*rt_.Pool, std::move(settle));
  }
}

// One transaction for every mailbox copy still to be made: the peer
// answers each, and the walk is told one answer at a time.
asio::awaitable<void> Manager::handOver(Delivery& d) {
  std::vector<size_t> indexes;
  std::vector<std::string> mailboxes;
  const auto& actions = *d.meta.Delivery->Actions;
  for (size_t i = 0; i < actions.size(); ++i) {
    const message::DeliveryAction& a = actions[i];
    if (a.Kind != message::kActionLocalInbox || a.Done || a.Failed || d.handedOver.contains(i)) {
      continue;
    }
    indexes.push_back(i);
    mailboxes.push_back(a.Mailbox);
  }
  auto answers = co_await d.store->Deliver(d.meta.Envelope.MailFrom, mailboxes, d.body);
  for (size_t k = 0; k < indexes.size(); ++k) {
    d.handedOver[indexes[k]] =
        k < answers.size() ? std::move(answers[k]) : deliver::Result::Temp("lmtp: no answer");
  }
}

// The answers of one hand-over go to the walk copies made and copies
// refused first, the one asked for last: a copy deferred ends the walk for
// now, and must not leave a copy the peer already holds unrecorded (it
// would be handed over again at the next attempt).
Outcome Manager::handedOverOutcome(Delivery& d, size_t asked) {
  auto pick = d.handedOver.find(asked);
  if (pick == d.handedOver.end()) {
    // Cannot happen: handOver answers every copy it was asked for.
    return Outcome::Sent(asked, deliver::Result::Temp("lmtp: no answer"));
  }
  for (auto it = d.handedOver.begin(); it != d.handedOver.end(); ++it) {
    if (it->second.Success || it->second.Permanent) {
      pick = it;
      break;
    }
  }
  const size_t index = pick->first;
  deliver::Result answer = std::move(pick->second);
  d.handedOver.erase(pick);
  if (answer.Success) {
    Metrics().CountAction(ActionKind::LocalInbox, ActionResult::Delivered);
  } else {
    log_.Error("local_delivery_failed", {{"queue_id", d.id},
                                         {"mailbox", (*d.meta.Delivery->Actions)[index].Mailbox},
                                         {"err", answer.Detail}});
  }
  return Outcome::Sent(index, std::move(answer));
}

std::optional<size_t> Manager::beginDelivery(Delivery& d) {
  const std::string dir = q_.ActivePath();
  auto meta = q_.ReadMeta(dir, d.id);
  if (!meta) {
    // Listed while an earlier delivery still held it, and removed, deferred
    // or bounced by that delivery since: nothing is wrong, and scans that
    // follow each other closely make this common.
    if (base::IsNotExist(meta.error())) {
      log_.Debug("qmgr_read_meta", {{"queue_id", d.id}, {"err", meta.error()}});
      return std::nullopt;
    }
    readFailed("qmgr_read_meta", d.id, meta.error());
    return std::nullopt;
  }
  auto file = q_.OpenRaw(dir, d.id, rawLimit(*d.cfg));
  if (!file) {
    readFailed("qmgr_read_eml", d.id, file.error());
    return std::nullopt;
  }
  auto body = deliver::Body::File(std::move(*file), *rt_.Pool);
  if (!body) {
    readFailed("qmgr_read_eml", d.id, body.error());
    return std::nullopt;
  }
  corrupt_.Forget("active", d.id);
  d.meta = std::move(*meta);
  d.body = std::move(*body);
  return walkFiles(d, Outcome::Begin());
}

std::optional<size_t> Manager::walkFiles(Delivery& d, Outcome outcome) {
  for (;;) {
    const Effect effect = Next(d.meta, outcome, d.policy);
    if (effect.Done) reportDone(d, *effect.Done);
    switch (effect.kind) {
      case Effect::Kind::Send:
        return effect.Action;
      case Effect::Kind::Store:
        if (d.store->HandsOver()) {
          // Handed over: the coroutine awaits the peer, unless an earlier
          // hand-over of this delivery answered for this copy already.
          if (!d.handedOver.contains(effect.Action)) return effect.Action;
          outcome = handedOverOutcome(d, effect.Action);
          break;
        }
        outcome = storeLocal(d, effect.Action, effect.Last);
        break;
      case Effect::Kind::Record:
        // An action refused for good, the walk going on without it.
        if (effect.Failed) Metrics().CountAction(*effect.Failed, ActionResult::Bounced);
        // On failure the action just carried out is carried out again at
        // the next scan.
        if (!recordDone(d.id, d.meta)) return std::nullopt;
        outcome = Outcome::Recorded(effect.Action);
        break;
      case Effect::Kind::Remove:
        removeDelivered(d);
        return std::nullopt;
      case Effect::Kind::Defer:
        deferMessage(d, effect);
        return std::nullopt;
      case Effect::Kind::Bounce:
        if (effect.Failed) Metrics().CountAction(*effect.Failed, ActionResult::Bounced);
        bounce(d.id, std::move(d.meta), effect.Logged, effect.Reason);
        return std::nullopt;
    }
  }
}

Outcome Manager::storeLocal(Delivery& d, size_t index, bool last) {
  const message::DeliveryAction& action = (*d.meta.Delivery->Actions)[index];
  const config::Config& cfg = *d.cfg;
  // The last copy, when it is the queued message unchanged, can be the
  // queued file itself: its removal follows at once.
  std::optional<base::Status> linked;
  if (last && !cfg.TraceHeaders) {
    if (auto active = q_.OpenState(q_.ActivePath())) {
      const std::string rawName = queue::Repository::RawName(d.id);
      auto st = d.store->StoreLinked(action.Mailbox, d.meta.QueueID, *active, rawName);
      if (st || !st.error().Is(localdelivery::ErrCannotLink)) linked = std::move(st);
    }
  }
  auto store = [&]() -> base::Status {
    // Read whole only here: a message that is only sent never is.
    if (!d.raw) {
      auto raw = d.body.ReadAllBlocking();
      if (!raw) return std::unexpected(raw.error());
      d.raw = std::move(*raw);
    }
    // Only the mailbox copy carries these: the queued message, and what is
    // forwarded from it, stay as they were.
    std::string traced;
    if (cfg.TraceHeaders) {
      traced = localdelivery::DeliveryHeaders(d.meta.Envelope.MailFrom, action.Mailbox);
      traced.append(*d.raw);
    }
    const std::string_view stored = cfg.TraceHeaders ? std::string_view(traced) : *d.raw;
    return d.store->Store(action.Mailbox, d.meta.QueueID, stored);
  };
  if (auto st = linked ? std::move(*linked) : store(); !st) {
    // Every store failure is temporary; max_queue_lifetime ends the retries.
    // A mailbox path that is no proper directory (a planted link, "..") is
    // never written through, and stays so however often we retry: it is
    // logged once per message, not at every attempt.
    const bool badPath = st.error().Is(localdelivery::ErrInvalidPathElements);
    if (!badPath || d.meta.LastError != st.error().Message()) {
      log_.Error("local_delivery_failed",
                 {{"queue_id", d.id}, {"mailbox", action.Mailbox}, {"err", st.error()}});
    }
    return Outcome::StoreFailed(index, st.error().Message());
  }
  Metrics().CountAction(ActionKind::LocalInbox, ActionResult::Delivered);
  return Outcome::Stored(index);
}

bool Manager::recordDone(const std::string& id, const message::Meta& meta) {
  if (auto st = q_.WriteMeta(q_.ActivePath(), id, meta); !st) {
    log_.Error("qmgr_write_meta", {{"queue_id", id}, {"err", st.error()}});
    return false;
  }
  return true;
}

void Manager::reportDone(Delivery& d, size_t index) {
  const message::DeliveryAction& action = (*d.meta.Delivery->Actions)[index];
  if (action.Kind == message::kActionLocalInbox) {
    log_.Info("local_delivery_ok", {{"queue_id", d.id}, {"mailbox", action.Mailbox}});
    return;
  }
  const deliver::Result& res = d.sent;
  Metrics().CountAction(KindOf(action.Kind), ActionResult::Delivered);
  Metrics().CountRelayed(res.TLS);
  if (logTLS()) {
    log_.Info("forward_ok", {{"queue_id", d.id},
                             {"to", action.ForwardTo},
                             {"detail", res.Detail},
                             {"tls", res.TLS.empty() ? "none" : res.TLS}});
  } else {
    log_.Info("forward_ok", {{"queue_id", d.id}, {"to", action.ForwardTo}, {"detail", res.Detail}});
  }
  d.tls = weakerTLS(d.tls, res.TLS.empty() ? "none" : res.TLS);
}

void Manager::deferMessage(Delivery& d, const Effect& effect) {
  if (effect.Failed) Metrics().CountAction(*effect.Failed, ActionResult::Deferred);
  const message::DeliveryAction& action = (*d.meta.Delivery->Actions)[effect.Action];
  const std::string& rcpt =
      action.Kind == message::kActionLocalInbox ? action.Mailbox : action.ForwardTo;
  log_.Warn("delivery_temporary_failure", {{"queue_id", d.id},
                                           {"attempt", d.meta.Attempts},
                                           {"next", d.meta.NextAttempt},
                                           {"detail", effect.Detail},
                                           {"rcpt", rcpt}});
  if (auto st = q_.MoveActiveToDeferred(d.id, d.meta); !st) {
    log_.Error("qmgr_defer_failed", {{"queue_id", d.id}, {"err", st.error()}});
    return;
  }
  Metrics().Deferred.Add();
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

void Manager::removeDelivered(Delivery& d) {
  if (auto st = q_.Remove(q_.ActivePath(), d.id); !st) {
    log_.Error("qmgr_remove_failed", {{"queue_id", d.id}, {"err", st.error()}});
    return;
  }
  Metrics().Delivered.Add();
  if (!d.meta.CreatedAt.IsZero()) {
    const auto waited = base::Time::Now().Sub(d.meta.CreatedAt);
    Metrics().Latency.Observe(std::chrono::duration<double>(waited).count());
  }
  // In development mode a record queued without a plan ends as the old
  // whole-envelope delivery did, with the outbox's word for it.
  if (d.cfg->DisableRealOutbound && d.meta.Delivery && d.meta.Delivery->Legacy) {
    log_.Info("delivery_success",
              {{"queue_id", d.id}, {"detail", std::string(outbound::kLegacyStored)}});
  } else if (logTLS()) {
    log_.Info("delivery_success", {{"queue_id", d.id}, {"tls", d.tls.empty() ? "none" : d.tls}});
  } else {
    log_.Info("delivery_success", {{"queue_id", d.id}});
  }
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

}  // namespace postern::qmgr
