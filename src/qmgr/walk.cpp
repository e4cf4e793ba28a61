// The plan walk; see walk.h. Progress is durable per action: a done mark is
// followed by a Record before the next action starts, except after the last
// mailbox copy, whose removal follows at once (a crash in between repeats
// only that copy, which replaces the same file or, in a Maildir, finds it
// and keeps it).
#include "qmgr/walk.h"

#include <algorithm>
#include <limits>
#include <set>

#include "config/config.h"
#include "qmgr/backoff.h"
#include "qmgr/notice_marks.h"

namespace postern::qmgr {

namespace {

// An action nothing more is done for: carried out, or refused for good.
bool over(const message::DeliveryAction& action) { return action.Done || action.Failed; }

// The next action not over, from the first: earlier ones are over already.
std::optional<size_t> nextUndone(const message::Meta& meta) {
  const auto& actions = *meta.Delivery->Actions;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (!over(actions[i])) return i;
  }
  return std::nullopt;
}

// The first action refused for good, if any.
std::optional<size_t> firstFailed(const message::Meta& meta) {
  const auto& actions = *meta.Delivery->Actions;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].Failed) return i;
  }
  return std::nullopt;
}

Effect bounce(std::optional<ActionKind> failed, std::optional<BounceReason> reason,
              bool logged = true) {
  Effect e;
  e.kind = Effect::Kind::Bounce;
  e.Failed = failed;
  e.Reason = reason;
  e.Logged = logged;
  return e;
}

// What comes after the actions that are over: the next one; once none is
// left, the removal, or the bounce when one of them was refused (its
// failure is what the bounce reports).
Effect advance(message::Meta& meta, const Policy& policy) {
  const std::optional<size_t> next = nextUndone(meta);
  if (!next) {
    const std::optional<size_t> failed = firstFailed(meta);
    if (!failed) return Effect{};  // Remove
    const message::DeliveryAction& refused = (*meta.Delivery->Actions)[*failed];
    meta.LastError = refused.Detail;
    meta.LastResponse = refused.Detail;
    Effect b = bounce(std::nullopt, BounceReason::Permanent);
    b.Action = *failed;
    return b;
  }
  const auto& actions = *meta.Delivery->Actions;
  const message::DeliveryAction& action = actions[*next];
  Effect e;
  e.Action = *next;
  if (action.Kind == message::kActionLocalInbox) {
    e.kind = Effect::Kind::Store;
    // Only a removal may follow the last copy at once, not a bounce.
    e.Last = std::all_of(actions.begin() + static_cast<std::ptrdiff_t>(*next) + 1, actions.end(),
                         [](const message::DeliveryAction& a) { return a.Done; }) &&
             !firstFailed(meta);
    return e;
  }
  if (action.Kind == message::kActionForward || action.Kind == message::kActionRelaySMTP) {
    e.kind = Effect::Kind::Send;
    return e;
  }
  // A kind this version does not know: no retry will teach it. The last
  // response stays what it was; the bounce is not logged as a failure.
  meta.LastError = "unknown delivery action: " + action.Kind;
  if (policy.Notices && wantsNotice(meta)) {
    markFailed(meta, *next, "5.3.0", meta.LastError, "5.0.0");
  }
  Effect b = bounce(ActionKind::Unknown, BounceReason::UnknownAction, false);
  b.Action = *next;
  return b;
}

// A failure for the time being of action: deferred with a later retry, or
// bounced once the message has outlived its lifetime. reply and status are
// the exchanger's, when one decided.
Effect deferOrExpire(message::Meta& meta, size_t action, const std::string& detail,
                     const std::string& reply, const std::string& status, const Policy& policy) {
  // A count read from disk may sit at the maximum already; it stops there.
  if (meta.Attempts < std::numeric_limits<int64_t>::max()) meta.Attempts += 1;
  meta.LastError = detail;
  meta.LastResponse = detail;
  const ActionKind kind = KindOf((*meta.Delivery->Actions)[action].Kind);
  // Retrying for ever would hide a mistyped domain from everyone; past its
  // lifetime a message goes to the bounce directory for the operator.
  // Records without a creation time are not aged.
  if (!meta.CreatedAt.IsZero() && meta.CreatedAt.Add(policy.Lifetime) <= policy.Now) {
    meta.LastError = "expired after " + policy.LifetimeText + ": " + detail;
    if (policy.Notices && wantsNotice(meta)) {
      markFailed(meta, action, status.empty() ? "4.4.7" : status,
                 reply.empty() ? detail : reply, "4.4.7");
    }
    Effect e = bounce(kind, BounceReason::Expired);
    e.Action = action;
    return e;
  }
  meta.NextAttempt = NextAttemptTime(policy.Now, meta.Attempts, policy.Retry);
  Effect e;
  e.kind = Effect::Kind::Defer;
  e.Action = action;
  e.Failed = kind;
  e.Detail = detail;
  return e;
}

// A permanent failure of action: one recipient refused must not cost the
// others the message. The action is marked failed (with what a notice will
// report of it, when one is sent) and the walk goes on; the message
// bounces once every action is over. The mark is recorded before the next
// action starts.
Effect refuse(message::Meta& meta, size_t action, const std::string& detail,
              const std::string& diagnostic, const std::string& status, const Policy& policy) {
  message::DeliveryAction& refused = (*meta.Delivery->Actions)[action];
  refused.Failed = true;
  refused.Detail = detail;
  if (policy.Notices && wantsNotice(meta)) {
    refused.Status = status.empty() ? "5.0.0" : status;
    refused.Diagnostic = diagnostic;
  }
  meta.LastError = detail;
  meta.LastResponse = detail;
  const ActionKind kind = KindOf(refused.Kind);
  if (!nextUndone(meta)) {
    Effect b = advance(meta, policy);  // the bounce: nothing is left to try
    b.Failed = kind;
    return b;
  }
  Effect e;
  e.kind = Effect::Kind::Record;
  e.Action = action;
  e.Failed = kind;
  return e;
}

Effect withDone(Effect e, size_t done) {
  e.Done = done;
  return e;
}

bool validAction(const message::Meta& meta, size_t action) {
  return HasPlan(meta) && action < meta.Delivery->Actions->size();
}

}  // namespace

Policy PolicyOf(const config::Config& cfg, base::Time now) {
  Policy p;
  p.Notices = cfg.BounceNotices;
  p.Lifetime = cfg.MaxQueueLifetime;
  p.LifetimeText = cfg.MaxQueueLifetimeText;
  p.Retry = cfg.Retry;
  p.Now = now;
  return p;
}

bool HasPlan(const message::Meta& meta) {
  return meta.Delivery && meta.Delivery->Actions && !meta.Delivery->Actions->empty();
}

std::vector<message::DeliveryAction> PlanFromEnvelope(const message::Envelope& envelope) {
  std::vector<message::DeliveryAction> plan;
  if (!envelope.RcptTo) return plan;
  std::set<std::string> seen;
  for (const std::string& rcpt : *envelope.RcptTo) {
    auto addr = config::NormalizeAddress(rcpt);
    if (!addr || addr->ends_with("@")) continue;
    if (!seen.insert(*addr).second) continue;
    plan.push_back({std::string(message::kActionRelaySMTP), "", std::move(*addr), false});
  }
  return plan;
}

Effect Next(message::Meta& meta, const Outcome& last, const Policy& policy) {
  using K = Outcome::Kind;
  // An outcome for an action the record does not have cannot come from
  // this walk; begin again from the record rather than guess.
  if (last.kind != K::Begin && !(last.kind == K::Recorded && last.Action == kNewPlan) &&
      !validAction(meta, last.Action)) {
    return Next(meta, Outcome::Begin(), policy);
  }
  switch (last.kind) {
    case K::Begin: {
      // A bounce with a notice was decided and recorded, but the message
      // never reached the bounce directory (a crash, a failed move):
      // finish that bounce instead of delivering again.
      if (!meta.NoticeID.empty() && !meta.NoticeQueued) return bounce(std::nullopt, std::nullopt);
      if (HasPlan(meta)) return advance(meta, policy);
      const bool anyone = meta.Envelope.RcptTo && !meta.Envelope.RcptTo->empty();
      auto plan = PlanFromEnvelope(meta.Envelope);
      if (plan.empty()) {
        meta.LastError = anyone ? "no routable recipient domains" : "empty recipient list";
        meta.LastResponse = meta.LastError;
        return bounce(ActionKind::Legacy, BounceReason::Permanent);
      }
      // Written back before anything is sent, so progress is kept per
      // recipient from the first attempt on.
      meta.Delivery = message::DeliveryState{std::move(plan), true};
      Effect e;
      e.kind = Effect::Kind::Record;
      e.Action = kNewPlan;
      return e;
    }
    case K::Stored: {
      (*meta.Delivery->Actions)[last.Action].Done = true;
      Effect next = advance(meta, policy);
      // The last copy needs no record: the removal follows at once.
      if (next.kind == Effect::Kind::Remove) return withDone(next, last.Action);
      Effect e;
      e.kind = Effect::Kind::Record;
      e.Action = last.Action;
      return e;
    }
    case K::StoreFailed:
      // A mailbox we cannot write today (disk full, permissions, a planted
      // link) may be mended tomorrow; the lifetime ends the retries.
      return deferOrExpire(meta, last.Action, last.Error, "", "", policy);
    case K::Sent: {
      const deliver::Result& r = last.Result;
      if (r.Success) {
        (*meta.Delivery->Actions)[last.Action].Done = true;
        Effect e;
        e.kind = Effect::Kind::Record;
        e.Action = last.Action;
        return e;
      }
      if (r.Permanent) {
        return refuse(meta, last.Action, r.Detail, r.Reply.empty() ? r.Detail : r.Reply, r.Status,
                      policy);
      }
      // Temporary, or a result that sets no flag at all: try again later.
      return deferOrExpire(meta, last.Action, r.Detail, r.Reply, r.Status, policy);
    }
    case K::Recorded: {
      Effect next = advance(meta, policy);
      if (last.Action == kNewPlan) return next;
      // A refusal recorded was counted with its Record; only a success is
      // reported here.
      if (!(*meta.Delivery->Actions)[last.Action].Done) return next;
      return withDone(next, last.Action);
    }
  }
  return advance(meta, policy);
}

}  // namespace postern::qmgr
