// Password guessing per client network (ClientNetwork: an IPv4 address, an
// IPv6 /64), whatever the parallelism. An attempt counts as a failure from
// the moment it is granted, before its password is checked, until it is
// known to have succeeded; at most one attempt per network is checked at a
// time (the next ones wait their turn, a bounded number for a bounded
// time); and once Limit attempts lie within Window the network is barred
// until the oldest leaves it. A success wipes the network's failures at
// the same account only, so an owner of one account cannot reset the count
// between guesses at another. Loopback is never counted nor barred: behind
// a proxy or a webmail on this host every client arrives from there, and
// one stranger would lock everyone out (the proxy limits its own clients);
// its attempts are still checked one at a time. Memory is bounded: at most
// MaxTracked networks are remembered while idle, the stalest dropped
// first. Not thread-safe: the network thread owns it, and it must outlive
// every Attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace postern::base {

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t Limit = 5;
    Clock::duration Window = std::chrono::minutes(15);
    // Attempts of one network queued behind its running check; beyond,
    // and after waiting MaxWait, an attempt is Busy.
    std::size_t MaxWaiting = 16;
    Clock::duration MaxWait = std::chrono::seconds(10);
    std::size_t MaxTracked = 4096;
    // The clock of the window (tests); the steady clock when empty. The
    // wait for a turn always runs on real time.
    std::function<Clock::time_point()> Now = nullptr;
  };

  enum class Verdict {
    Check,   // check the password now
    Barred,  // too many failures within the window: refuse unchecked
    Busy,    // the network's queue of attempts is full: refuse unchecked
  };

  // The right to check one password. While it lives no other attempt of
  // its network is checked, and it counts as a failure unless Succeeded or
  // Withdrawn. Ends with End() or its destruction.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& other) noexcept { *this = std::move(other); }
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() { End(); }

    Verdict verdict() const { return verdict_; }
    // The password was right: this attempt, and the network's earlier
    // failures at the same account, are no failures.
    void Succeeded() { outcome_ = Outcome::Succeeded; }
    // The password was never checked (no capacity): this attempt is no failure.
    void Withdraw() { outcome_ = Outcome::Withdrawn; }
    // Lets the network's next attempt be checked.
    void End();

   private:
    friend class LoginLimiter;
    enum class Outcome { Failed, Succeeded, Withdrawn };
    Attempt(LoginLimiter* limiter, boost::asio::ip::address key, std::size_t account,
            bool counted, Verdict v)
        : limiter_(limiter), key_(key), account_(account), counted_(counted), verdict_(v) {}

    LoginLimiter* limiter_ = nullptr;  // set only while it holds the check
    boost::asio::ip::address key_;
    std::size_t account_ = 0;
    bool counted_ = false;  // it stands among the network's failures
    Verdict verdict_ = Verdict::Busy;
    Outcome outcome_ = Outcome::Failed;
  };

  explicit LoginLimiter(Options opts);
  LoginLimiter() : LoginLimiter(Options{}) {}
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Asks to check a password for account (the name as the client gave it)
  // from addr; waits on the caller's executor while another attempt of its
  // network is being checked.
  boost::asio::awaitable<Attempt> Begin(boost::asio::ip::address addr,
                                        std::string_view account = {});

  // Networks remembered now.
  std::size_t Tracked() const { return entries_.size(); }

 private:
  struct Waiter;
  struct Failure {
    Clock::time_point at;
    std::size_t account;  // a hash of the name: bounded memory whatever was sent
  };
  struct Entry {
    std::deque<Failure> attempts;  // within the window, oldest first
    bool checking = false;
    std::list<Waiter*> waiters;
  };

  Clock::time_point now() const;
  Entry& entryFor(const boost::asio::ip::address& key);
  void expire(Entry& e, Clock::time_point at) const;
  void finish(const Attempt& attempt);
  // Wakes the first waiter of e, if any, to ask again; true when one was.
  static bool wakeNext(Entry& e);

  Options opts_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

}  // namespace postern::base
