// Counting and serialising password attempts per client network; see
// loginlimit.h. A waiting attempt sleeps on a timer of its own that the
// attempt before it cancels when it ends; it then asks again from the top,
// so whatever happened meanwhile (the limit reached, a newcomer served
// first) is judged afresh.
#include "base/loginlimit.h"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clients.h"

namespace postern::base {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

struct LoginLimiter::Waiter {
  asio::steady_timer* timer = nullptr;
  bool woken = false;
};

LoginLimiter::Attempt& LoginLimiter::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    End();
    limiter_ = std::exchange(other.limiter_, nullptr);
    key_ = other.key_;
    account_ = other.account_;
    counted_ = other.counted_;
    verdict_ = other.verdict_;
    outcome_ = other.outcome_;
  }
  return *this;
}

void LoginLimiter::Attempt::End() {
  if (limiter_ == nullptr) return;
  std::exchange(limiter_, nullptr)->finish(*this);
}

LoginLimiter::LoginLimiter(Options opts) : opts_(std::move(opts)) {
  if (opts_.Limit == 0) opts_.Limit = 1;
  if (opts_.MaxTracked == 0) opts_.MaxTracked = 1;
}

LoginLimiter::Clock::time_point LoginLimiter::now() const {
  return opts_.Now ? opts_.Now() : Clock::now();
}

void LoginLimiter::expire(Entry& e, Clock::time_point at) const {
  while (!e.attempts.empty() && at - e.attempts.front().at >= opts_.Window) e.attempts.pop_front();
}

LoginLimiter::Entry& LoginLimiter::entryFor(const ip::address& key) {
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (entries_.size() >= opts_.MaxTracked) {
    // Forget the network whose last attempt is oldest, among those with
    // nothing in progress. Someone with many networks can push old records
    // out, but never grow the table (beyond the checks running right now).
    auto stalest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.checking || !e.waiters.empty()) continue;
      if (stalest == entries_.end() || e.attempts.empty() ||
          (!stalest->second.attempts.empty() &&
           e.attempts.back().at < stalest->second.attempts.back().at)) {
        stalest = it;
        if (e.attempts.empty()) break;
      }
    }
    if (stalest != entries_.end()) entries_.erase(stalest);
  }
  return entries_[key];
}

asio::awaitable<LoginLimiter::Attempt> LoginLimiter::Begin(ip::address addr,
                                                           std::string_view account) {
  const ip::address key = ClientNetwork(addr);
  const bool counted = !IsLoopbackClient(addr);
  const std::size_t accountKey = std::hash<std::string_view>{}(account);
  const auto giveUp = Clock::now() + opts_.MaxWait;
  for (;;) {
    Entry& e = entryFor(key);
    const auto at = now();
    expire(e, at);
    // The running check counts too: it may yet fail.
    if (counted && e.attempts.size() >= opts_.Limit) {
      // Whoever waits behind a woken attempt learns the same at once.
      if (!e.checking) wakeNext(e);
      co_return Attempt(nullptr, key, accountKey, false, Verdict::Barred);
    }
    if (!e.checking) {
      e.checking = true;
      if (counted) e.attempts.push_back({at, accountKey});
      co_return Attempt(this, key, accountKey, counted, Verdict::Check);
    }
    if (e.waiters.size() >= opts_.MaxWaiting || Clock::now() >= giveUp) {
      co_return Attempt(nullptr, key, accountKey, false, Verdict::Busy);
    }
    // The entry stays while it has waiters, so e is still valid after the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(giveUp);
    Waiter me{&timer};
    auto pos = e.waiters.insert(e.waiters.end(), &me);
    // Should the coroutine be destroyed while it waits, it leaves the queue.
    struct Leave {
      Entry& e;
      std::list<Waiter*>::iterator pos;
      const Waiter& me;
      ~Leave() {
        if (!me.woken) e.waiters.erase(pos);
      }
    } leave{e, pos, me};
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void LoginLimiter::finish(const Attempt& attempt) {
  auto it = entries_.find(attempt.key_);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.checking = false;
  if (attempt.counted_ && attempt.outcome_ != Attempt::Outcome::Failed) {
    // Only one attempt of a network runs at a time, so the newest is this
    // one (unless the window has dropped it, and all before it, already).
    if (!e.attempts.empty()) e.attempts.pop_back();
    if (attempt.outcome_ == Attempt::Outcome::Succeeded) {
      const std::size_t account = attempt.account_;
      std::erase_if(e.attempts, [account](const Failure& f) { return f.account == account; });
    }
  }
  if (wakeNext(e)) return;
  if (e.attempts.empty()) entries_.erase(it);
}

bool LoginLimiter::wakeNext(Entry& e) {
  if (e.waiters.empty()) return false;
  Waiter* next = e.waiters.front();
  e.waiters.pop_front();
  next->woken = true;
  next->timer->cancel();
  return true;
}

}  // namespace postern::base
