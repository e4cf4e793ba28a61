// One password login, the same for every front end that takes passwords
// (SMTP AUTH, the console): the attempt is counted by the limiter before
// the password is checked (so parallel tries buy no extra guesses), the
// check runs on the bounded password pool, and every login that does not
// succeed, checked or refused unchecked, costs the client the failure
// delay on a timer, after the network's next attempt has been let in.
// Runs on the network thread that owns the limiter; nothing fails: the
// outcome says what happened.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/boundedpool.h"
#include "base/loginlimit.h"

namespace postern::base {

// Where a front end's logins are counted and checked, and what a failure costs.
struct LoginGate {
  LoginLimiter& limiter;
  BoundedPool& pool;
  std::chrono::milliseconds failureDelay;
};

enum class LoginOutcome {
  Accepted,  // the password was right
  Wrong,     // checked and wrong
  Barred,    // the client's network failed too often: nothing checked
  Busy,      // no room to check now (the network's queue, or the pool): nothing checked
};

template <typename T>
struct LoginResult {
  LoginOutcome outcome = LoginOutcome::Busy;
  T value{};  // what the check answered, when Accepted
};

// check runs on the pool and answers std::optional<T>: the login's value
// when the password is right, nullopt when not. It must hold by value all
// it reads: the login may be abandoned while the pool still runs it.
// account is the name the client gave (a success forgives only failures
// at the same name).
template <typename F, typename T = typename std::invoke_result_t<F&>::value_type>
boost::asio::awaitable<LoginResult<T>> Login(LoginGate gate, boost::asio::ip::address client,
                                             std::string account, F check) {
  LoginResult<T> result;
  {
    LoginLimiter::Attempt attempt = co_await gate.limiter.Begin(client, account);
    if (attempt.verdict() == LoginLimiter::Verdict::Barred) {
      result.outcome = LoginOutcome::Barred;
    } else if (attempt.verdict() == LoginLimiter::Verdict::Check) {
      std::optional<std::optional<T>> checked = co_await TryRunBlocking(gate.pool, std::move(check));
      if (!checked) {
        attempt.Withdraw();
      } else if (*checked) {
        attempt.Succeeded();
        result.outcome = LoginOutcome::Accepted;
        result.value = std::move(**checked);
      } else {
        result.outcome = LoginOutcome::Wrong;
      }
    }
    // The attempt ends here: the network's next one need not sit out our pause.
  }
  if (result.outcome != LoginOutcome::Accepted && gate.failureDelay.count() > 0) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, gate.failureDelay);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return result;
}

}  // namespace postern::base
