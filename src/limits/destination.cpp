// The destination state machine and matching; see destination.h. Pure.
#include "limits/destination.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"

namespace postern::limits {

int64_t DestinationState::Cap(const config::DestinationLimits& limits) const {
  const int64_t limit = std::max<int64_t>(1, limits.Concurrency);
  return cap_ > 0 ? std::min(cap_, limit) : limit;
}

bool DestinationState::Idle(base::Time now) const {
  return open_ == 0 && cap_ == 0 && !down_ && !probing_ &&
         (lastStart_.IsZero() || now.Sub(lastStart_) > std::chrono::minutes(10));
}

Permit DestinationState::Peek(const config::DestinationLimits& limits, base::Time now) const {
  if (down_) {
    // One probe at a time; the others learn its outcome before they try.
    if (probing_) return {Permit::Kind::Wait};
    if (now < probeAt_) return {Permit::Kind::Defer, probeAt_};
    return {Permit::Kind::Go, {}, true};
  }
  if (open_ >= Cap(limits)) return {Permit::Kind::Wait};
  if (limits.MinDelay > base::Duration::zero() && !lastStart_.IsZero()) {
    const base::Time next = lastStart_.Add(limits.MinDelay);
    if (now < next) return {Permit::Kind::Wait, next};
  }
  return {Permit::Kind::Go};
}

Permit DestinationState::Ask(const config::DestinationLimits& limits, base::Time now) {
  const Permit p = Peek(limits, now);
  if (p.kind != Permit::Kind::Go) return p;
  ++open_;
  lastStart_ = now;
  if (p.Probe) probing_ = true;
  return p;
}

void DestinationState::Finish(const config::DestinationLimits& limits, Answer answer,
                              base::Time started, base::Time now, base::Duration probeEvery,
                              std::string detail) {
  if (open_ > 0) --open_;
  const int64_t limit = std::max<int64_t>(1, limits.Concurrency);
  switch (answer) {
    case Answer::Delivered:
    case Answer::Refused:
      down_ = false;
      probing_ = false;
      // Back up one step at a time, no faster than the recovery period.
      if (answer == Answer::Delivered && cap_ > 0 && cap_ < limit &&
          now.Sub(lastChange_) >= limits.Recovery) {
        cap_ = cap_ + 1 >= limit ? 0 : cap_ + 1;
        lastChange_ = now;
      }
      break;
    case Answer::Throttled:
      down_ = false;
      probing_ = false;
      // Halved from what was allowed, down to one connection. A 421 on a
      // connection opened before the last change says nothing about the
      // new limit, or a burst of them would leave us at one for long.
      if (cap_ == 0 || started >= lastChange_) {
        cap_ = std::max<int64_t>(1, Cap(limits) / 2);
        lastChange_ = now;
      }
      lastError_ = std::move(detail);
      break;
    case Answer::Unreachable:
      // An answer from a probe or a send begun before the fall decides
      // nothing new: the next probe stays where the first failure put it.
      if (!down_ || probing_) probeAt_ = now.Add(probeEvery);
      down_ = true;
      probing_ = false;
      lastError_ = std::move(detail);
      break;
  }
}

std::string DomainOf(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view domain = address.substr(at + 1);
  while (!domain.empty() && domain.back() == '>') domain.remove_suffix(1);
  return base::ToLower(domain);
}

namespace {

bool domainIn(std::string_view domain, const std::string& entry) {
  if (domain == entry) return true;
  return domain.size() > entry.size() && domain.ends_with(entry) &&
         domain[domain.size() - entry.size() - 1] == '.';
}

}  // namespace

Match MatchDestination(const config::DestinationSettings& settings, std::string_view domain,
                       std::string_view exchanger) {
  const std::string d = base::ToLower(domain);
  for (const auto& rule : settings.Rules) {
    for (const auto& entry : rule.Domains) {
      if (domainIn(d, entry)) return {rule.Name, rule.Limits};
    }
  }
  std::string mx = base::ToLower(exchanger);
  while (!mx.empty() && mx.back() == '.') mx.pop_back();
  if (!mx.empty()) {
    for (const auto& rule : settings.Rules) {
      for (const auto& suffix : rule.MX) {
        // ".google.com" is a suffix; "google.com" matches itself or below it.
        const bool hit = suffix.front() == '.' ? mx.ends_with(suffix) : domainIn(mx, suffix);
        if (hit) return {rule.Name, rule.Limits};
      }
    }
  }
  return {d, settings.Defaults};
}

std::vector<std::string> FairOrder(const std::vector<std::string>& ids,
                                   const std::function<std::string(const std::string&)>& keyOf) {
  std::vector<std::vector<const std::string*>> queues;
  std::map<std::string, size_t> where;
  for (const auto& id : ids) {
    const std::string key = keyOf(id);
    if (key.empty()) {
      queues.push_back({&id});
      continue;
    }
    auto [it, fresh] = where.emplace(key, queues.size());
    if (fresh) queues.emplace_back();
    queues[it->second].push_back(&id);
  }
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (size_t round = 0; out.size() < ids.size(); ++round) {
    for (const auto& q : queues) {
      if (round < q.size()) out.push_back(*q[round]);
    }
  }
  return out;
}

}  // namespace postern::limits
