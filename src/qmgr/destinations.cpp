// Sends under destination limits (the optional destinations block): each
// send asks its destination's state machine (limits/destination.h) for a
// permit, and its outcome goes back as feedback; a message's copies for one
// destination may share one transaction; scans let destinations take
// turns. Everything here runs on the executor's thread, file work on the
// pool as in delivery.cpp. Without the block none of this is reached.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/log.h"
#include "config/config.h"
#include "deliver/protocol.h"
#include "outbound/dev.h"
#include "outbound/sender.h"
#include "qmgr/delivery.h"
#include "qmgr/envelope.h"
#include "qmgr/manager.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive; deliver/smtp.cpp says the same).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::qmgr {

namespace asio = boost::asio;

namespace {

bool sent(const message::DeliveryAction& action) {
  return action.Kind == message::kActionForward || action.Kind == message::kActionRelaySMTP;
}

// What a transaction tells about its destination's health: the best of
// its recipients' answers (one delivered copy proves it up and willing).
limits::Answer answerOf(const std::vector<deliver::Result>& results) {
  bool throttled = false;
  bool unreachable = !results.empty();
  for (const auto& r : results) {
    if (r.Success) return limits::Answer::Delivered;
    if (!r.Reply.empty() && deliver::parseSMTPCode(r.Reply) == 421) throttled = true;
    unreachable = unreachable && r.Unreachable;
  }
  if (throttled) return limits::Answer::Throttled;
  if (unreachable) return limits::Answer::Unreachable;
  return limits::Answer::Refused;
}

}  // namespace

asio::awaitable<std::optional<size_t>> Manager::sendToDestination(
    std::shared_ptr<Delivery> d, std::shared_ptr<const outbound::Sender> sender, size_t index) {
  const auto self = shared_from_this();
  const config::Config& cfg = *d->cfg;
  const config::DestinationSettings& settings = *cfg.Destinations;

  // Answered already by a transaction this delivery shared.
  if (auto it = d->answered.find(index); it != d->answered.end()) {
    deliver::Result r = std::move(it->second);
    d->answered.erase(it);
    d->sent = r;
    auto settle = [self, d, index, r = std::move(r)] {
      return self->walkFiles(*d, Outcome::Sent(index, r));
    };
    co_return co_await base::RunBlocking(*rt_.Pool, std::move(settle));
  }

  const message::DeliveryAction& action = (*d->meta.Delivery->Actions)[index];
  const std::string domain = limits::DomainOf(action.ForwardTo);
  limits::Match dest;
  if (cfg.Relay) {
    // Everything goes to the smarthost: it is the one destination.
    dest = {"relay:" + cfg.Relay->Host, settings.Defaults};
  } else {
    std::string exchanger;
    if (settings.NeedsMX()) exchanger = co_await sender->Exchanger(domain);
    dest = limits::MatchDestination(settings, domain, exchanger);
  }
  destinationOf_[d->id] = dest.Key;

  const base::Time asked = base::Time::Now();
  limits::DestinationState& state = destinations_[dest.Key];
  const limits::Permit permit = state.Ask(dest.Limits, asked);
  if (permit.kind == limits::Permit::Kind::Wait) {
    // Left in active for a later scan: nothing is recorded and no attempt
    // counted, since nothing was tried.
    parked_[d->id] = Parked{dest.Key, dest.Limits};
    if (!permit.Until.IsZero()) wakeAt(permit.Until);
    log_.Debug("destination_wait", {{"queue_id", d->id}, {"destination", dest.Key}});
    co_return std::nullopt;
  }
  parked_.erase(d->id);
  if (permit.kind == limits::Permit::Kind::Defer) {
    // Down: the message waits for its own next retry, with no connection
    // spent on finding out again.
    deliver::Result down = deliver::Result::Temp(
        "destination " + dest.Key + " not reachable, next probe at " +
        base::FormatRFC3339Seconds(state.NextProbe()) +
        (state.LastError().empty() ? "" : ": " + state.LastError()));
    d->sent = down;
    auto settle = [self, d, index, down = std::move(down)] {
      return self->walkFiles(*d, Outcome::Sent(index, down));
    };
    co_return co_await base::RunBlocking(*rt_.Pool, std::move(settle));
  }

  // The copies that share this transaction: the same destination domain
  // (or the smarthost), the same envelope sender, none answered yet.
  const std::string from = CopySender(cfg, action, d->meta.Envelope.MailFrom, d->policy.Now);
  std::vector<size_t> group{index};
  if (settings.GroupRecipients) {
    const auto& actions = *d->meta.Delivery->Actions;
    for (size_t j = 0; j < actions.size(); ++j) {
      if (static_cast<int64_t>(group.size()) >= dest.Limits.RecipientsPerTransaction) break;
      const auto& other = actions[j];
      if (j == index || other.Done || other.Failed || !sent(other)) continue;
      if (d->answered.contains(j)) continue;
      if (!cfg.Relay && limits::DomainOf(other.ForwardTo) != domain) continue;
      if (CopySender(cfg, other, d->meta.Envelope.MailFrom, d->policy.Now) != from) continue;
      group.push_back(j);
    }
  }
  const std::string note = d->meta.Delivery->Legacy ? std::string(outbound::kLegacyNote)
                                                    : d->meta.QueueID + ":" + action.Kind;
  std::vector<deliver::Result> results;
  if (group.size() == 1) {
    results.push_back(co_await sender->Forward(cfg.Hostname, from, action.ForwardTo, d->body, note,
                                               d->meta.DKIMDomain));
  } else {
    std::vector<std::string> to;
    for (size_t j : group) to.push_back((*d->meta.Delivery->Actions)[j].ForwardTo);
    results = co_await sender->ForwardGroup(cfg.Hostname, from, domain, to, d->body, note,
                                            d->meta.DKIMDomain);
    results.resize(group.size(), deliver::Result::Temp("no answer for this recipient"));
  }

  // Feedback first, so that the messages parked behind this one see it.
  const limits::Answer answer = answerOf(results);
  const base::Duration probeEvery =
      dest.Limits.ProbeInterval > base::Duration::zero()
          ? dest.Limits.ProbeInterval
          : std::chrono::duration_cast<base::Duration>(
                std::chrono::duration<double>(std::max<int64_t>(1, cfg.Retry.InitialSeconds)));
  const int64_t capBefore = state.Cap(dest.Limits);
  const bool downBefore = state.Down();
  destinations_[dest.Key].Finish(dest.Limits, answer, asked, base::Time::Now(), probeEvery,
                                 results.front().Detail);
  const limits::DestinationState& after = destinations_[dest.Key];
  if (after.Cap(dest.Limits) < capBefore) {
    log_.Warn("destination_throttled", {{"destination", dest.Key},
                                        {"connections", after.Cap(dest.Limits)},
                                        {"detail", results.front().Detail}});
  }
  if (after.Down() && !downBefore) {
    log_.Warn("destination_down", {{"destination", dest.Key},
                                   {"next_probe", base::FormatRFC3339Seconds(after.NextProbe())},
                                   {"detail", results.front().Detail}});
  } else if (!after.Down() && downBefore) {
    log_.Info("destination_up", {{"destination", dest.Key}});
  }
  for (const auto& [id, parked] : parked_) {
    if (parked.key == dest.Key) {
      Wake();
      break;
    }
  }

  if (group.size() == 1) {
    d->sent = results.front();
    auto settle = [self, d, index, r = results.front()] {
      return self->walkFiles(*d, Outcome::Sent(index, r));
    };
    co_return co_await base::RunBlocking(*rt_.Pool, std::move(settle));
  }
  auto settle = [self, d, group, results = std::move(results)]() mutable {
    return self->settleGroup(*d, group, std::move(results));
  };
  co_return co_await base::RunBlocking(*rt_.Pool, std::move(settle));
}

std::optional<size_t> Manager::settleGroup(Delivery& d, const std::vector<size_t>& actions,
                                           std::vector<deliver::Result> results) {
  // The delivered copies, and the refusals for good, are marked and written
  // in one record before anything else happens: a failure for now of
  // another recipient defers the message, and must not cost them their
  // progress (a delivered copy would be sent twice).
  const auto& all = *d.meta.Delivery->Actions;
  const auto undoneBesides = [&](size_t action) {
    return std::count_if(all.begin(), all.end(), [&](const message::DeliveryAction& a) {
      return &a != &all[action] && !a.Done && !a.Failed;
    });
  };
  std::vector<size_t> delivered;
  bool marked = false;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (results[i].Success) {
      (void)Next(d.meta, Outcome::Sent(actions[i], results[i]), d.policy);
      delivered.push_back(i);
      marked = true;
    }
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    if (results[i].Success) continue;
    // The last action left is the walk's to end (the bounce is its step).
    if (results[i].Permanent && undoneBesides(actions[i]) > 0) {
      const Effect e = Next(d.meta, Outcome::Sent(actions[i], results[i]), d.policy);
      if (e.Failed) Metrics().CountAction(*e.Failed, ActionResult::Bounced);
      marked = true;
      continue;
    }
    d.answered[actions[i]] = std::move(results[i]);
  }
  if (!marked) {
    // Nothing to record: the first answer goes to the walk as any send's.
    const size_t first = actions.front();
    deliver::Result r = std::move(d.answered[first]);
    d.answered.erase(first);
    d.sent = r;
    return walkFiles(d, Outcome::Sent(first, std::move(r)));
  }
  if (!recordDone(d.id, d.meta)) return std::nullopt;
  for (size_t i : delivered) {
    d.sent = results[i];
    reportDone(d, actions[i]);
  }
  return walkFiles(d, Outcome::Recorded(kNewPlan));
}

std::vector<std::string> Manager::arrange(const std::vector<std::string>& ids) {
  const auto cfg = eng_->ActiveConfig();
  if (!cfg || !cfg->Destinations) return ids;
  const std::set<std::string> listed(ids.begin(), ids.end());
  std::erase_if(parked_, [&](const auto& p) { return !listed.contains(p.first); });
  std::erase_if(destinationOf_, [&](const auto& p) { return !listed.contains(p.first); });
  const base::Time now = base::Time::Now();
  // A destination with nothing to remember is forgotten, so the table
  // holds the busy and the troubled ones, not every domain ever mailed.
  std::erase_if(destinations_, [&](const auto& p) {
    return p.second.Idle(now) && std::none_of(parked_.begin(), parked_.end(), [&](const auto& q) {
             return q.second.key == p.first;
           });
  });
  // A parked message is started again only when its destination can take
  // it, and no more of them than it has room for.
  std::map<std::string, int64_t> room;
  std::vector<std::string> ready;
  for (const auto& id : ids) {
    auto it = parked_.find(id);
    if (it == parked_.end()) {
      ready.push_back(id);
      continue;
    }
    const Parked& p = it->second;
    auto found = destinations_.find(p.key);
    if (found == destinations_.end()) {
      ready.push_back(id);
      continue;
    }
    const limits::DestinationState& s = found->second;
    const limits::Permit permit = s.Peek(p.limits, now);
    if (permit.kind == limits::Permit::Kind::Wait) continue;
    if (permit.kind == limits::Permit::Kind::Go) {
      auto [r, fresh] = room.emplace(p.key, std::max<int64_t>(1, s.Cap(p.limits) - s.Open()));
      if (r->second <= 0) continue;
      --r->second;
    }
    ready.push_back(id);
  }
  return limits::FairOrder(ready, [this](const std::string& id) {
    auto it = destinationOf_.find(id);
    return it == destinationOf_.end() ? std::string() : it->second;
  });
}

void Manager::wakeAt(base::Time until) {
  if (!wakeAt_.IsZero() && wakeAt_ <= until) return;
  wakeAt_ = until;
  if (!parkTimer_) parkTimer_.emplace(rt_.Executor);
  const auto wait = until.Sub(base::Time::Now());
  parkTimer_->expires_after(std::max(wait, base::Duration::zero()));
  parkTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed for an earlier time, or shut down
    if (auto self = weak.lock()) {
      self->wakeAt_ = {};
      self->Wake();
    }
  });
}

}  // namespace postern::qmgr
