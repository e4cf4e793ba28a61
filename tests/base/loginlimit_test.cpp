// Login attempts per client network on a real io_context: parallel
// attempts from one network get no more checks than the limit and never
// two at once, other networks are not held up, the window, successes and
// withdrawn attempts, loopback never barred but still one at a time, a
// wait that runs out, and the bounded table. The
// password pool's bound and thread priority are tested here too, with the
// work they are made for.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/boundedpool.h"
#include "base/loginlimit.h"

namespace postern::base {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;
using Verdict = LoginLimiter::Verdict;

struct Tally {
  int checks = 0;
  int barred = 0;
  int busy = 0;
  int running = 0;
  int mostAtOnce = 0;
};

// One login from addr: a check of `takes` that fails, as a guesser's does.
asio::awaitable<void> guess(LoginLimiter& limiter, std::string addr, Tally& t,
                            std::chrono::milliseconds takes) {
  LoginLimiter::Attempt a = co_await limiter.Begin(make_address(addr));
  if (a.verdict() == Verdict::Barred) {
    ++t.barred;
    co_return;
  }
  if (a.verdict() == Verdict::Busy) {
    ++t.busy;
    co_return;
  }
  ++t.checks;
  t.mostAtOnce = std::max(t.mostAtOnce, ++t.running);
  asio::steady_timer check(co_await asio::this_coro::executor, takes);
  co_await check.async_wait(asio::use_awaitable);
  --t.running;
}

TEST(LoginLimiter, ParallelAttemptsFromOneNetworkGetOnlyTheLimitChecked) {
  for (const std::size_t waiting : {std::size_t{16}, std::size_t{100}}) {
    SCOPED_TRACE(waiting);
    asio::io_context io;
    LoginLimiter limiter({.Limit = 5, .Window = 15min, .MaxWaiting = waiting});
    Tally t;
    for (int i = 0; i < 60; ++i) {
      // All from one IPv6 /64, which counts as one client.
      const std::string addr = "2001:db8:7:7::" + std::to_string(i + 1);
      asio::co_spawn(io, guess(limiter, addr, t, 5ms), asio::detached);
    }
    const auto t0 = std::chrono::steady_clock::now();
    io.run();
    // Those still waiting when the limit is reached are told so at once,
    // not when their wait runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(t.checks, 5);
    EXPECT_EQ(t.mostAtOnce, 1);
    EXPECT_EQ(t.barred + t.busy, 55);
    // Beyond the queue's room the rest are told at once, not made to wait.
    EXPECT_EQ(t.busy, waiting >= 59 ? 0 : 59 - static_cast<int>(waiting));
  }
}

TEST(LoginLimiter, OtherNetworksAreCheckedAlongside) {
  asio::io_context io;
  LoginLimiter limiter({.Limit = 5});
  Tally t;
  for (const char* addr : {"192.0.2.1", "192.0.2.2", "::ffff:192.0.2.3", "2001:db8:1::1"}) {
    asio::co_spawn(io, guess(limiter, addr, t, 20ms), asio::detached);
  }
  io.run();
  EXPECT_EQ(t.checks, 4);
  EXPECT_EQ(t.mostAtOnce, 4);
}

// Runs one Begin to its end and hands the attempt over.
LoginLimiter::Attempt begin(asio::io_context& io, LoginLimiter& limiter, const char* addr,
                            const char* account = "mallory") {
  std::optional<LoginLimiter::Attempt> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await limiter.Begin(make_address(addr), account));
      },
      asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(LoginLimiter, FailuresCountWithinTheWindowAndSuccessesDoNot) {
  asio::io_context io;
  auto now = LoginLimiter::Clock::time_point{} + 1h;
  LoginLimiter limiter({.Limit = 3, .Window = 10min, .Now = [&] { return now; }});
  const char* client = "192.0.2.7";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(begin(io, limiter, client).verdict(), Verdict::Check);  // fails
    now += 1min;
  }
  {
    // A success at another account neither counts nor wipes the guesses
    // before it: owning one account buys no guesses at another.
    auto ok = begin(io, limiter, "::ffff:192.0.2.7", "owner");
    ASSERT_EQ(ok.verdict(), Verdict::Check);
    ok.Succeeded();
  }
  {
    // Nor does an attempt that was never checked.
    auto unchecked = begin(io, limiter, client);
    ASSERT_EQ(unchecked.verdict(), Verdict::Check);
    unchecked.Withdraw();
  }
  EXPECT_EQ(begin(io, limiter, client).verdict(), Verdict::Check);  // the third failure
  EXPECT_EQ(begin(io, limiter, client).verdict(), Verdict::Barred);
  EXPECT_EQ(begin(io, limiter, "192.0.2.8").verdict(), Verdict::Check);  // a neighbour
  now += 8min;  // the first failure leaves the window
  EXPECT_EQ(begin(io, limiter, client).verdict(), Verdict::Check);
  EXPECT_EQ(begin(io, limiter, client).verdict(), Verdict::Barred);
}

TEST(LoginLimiter, ASuccessForgivesTheFailuresAtItsOwnAccountOnly) {
  asio::io_context io;
  LoginLimiter limiter({.Limit = 3});
  const char* client = "192.0.2.7";
  EXPECT_EQ(begin(io, limiter, client, "alice").verdict(), Verdict::Check);  // fails
  EXPECT_EQ(begin(io, limiter, client, "bob").verdict(), Verdict::Check);    // fails
  {
    auto ok = begin(io, limiter, client, "alice");
    ASSERT_EQ(ok.verdict(), Verdict::Check);
    ok.Succeeded();
  }
  // alice's typo is forgiven, the guess at bob is not: two more, then barred.
  EXPECT_EQ(begin(io, limiter, client, "alice").verdict(), Verdict::Check);  // fails
  EXPECT_EQ(begin(io, limiter, client, "alice").verdict(), Verdict::Check);  // fails
  EXPECT_EQ(begin(io, limiter, client, "alice").verdict(), Verdict::Barred);
}

TEST(LoginLimiter, LoopbackIsNeverBarredButStillCheckedOneAtATime) {
  asio::io_context io;
  LoginLimiter limiter({.Limit = 1, .MaxWait = 30ms});
  for (const char* addr : {"127.0.0.1", "::1", "::ffff:127.0.0.2"}) {
    SCOPED_TRACE(addr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(begin(io, limiter, addr).verdict(), Verdict::Check);
    // One at a time all the same: the next waits for the running check.
    auto running = begin(io, limiter, addr);
    ASSERT_EQ(running.verdict(), Verdict::Check);
    EXPECT_EQ(begin(io, limiter, addr).verdict(), Verdict::Busy);
  }
  // Nothing of it is remembered, and the rest of the world is counted as ever.
  EXPECT_EQ(limiter.Tracked(), 0u);
  EXPECT_EQ(begin(io, limiter, "192.0.2.7").verdict(), Verdict::Check);
  EXPECT_EQ(begin(io, limiter, "192.0.2.7").verdict(), Verdict::Barred);
}

TEST(LoginLimiter, AWaitThatRunsOutIsBusyAndAnEndedCheckLetsTheNextIn) {
  asio::io_context io;
  LoginLimiter limiter({.MaxWait = 30ms});
  auto first = begin(io, limiter, "192.0.2.7");
  ASSERT_EQ(first.verdict(), Verdict::Check);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(begin(io, limiter, "192.0.2.7").verdict(), Verdict::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  first.End();
  EXPECT_EQ(begin(io, limiter, "192.0.2.7").verdict(), Verdict::Check);
}

TEST(LoginLimiter, RemembersABoundedNumberOfIdleNetworks) {
  asio::io_context io;
  LoginLimiter limiter({.Limit = 1, .MaxTracked = 2});
  for (const char* addr : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) {
    EXPECT_EQ(begin(io, limiter, addr).verdict(), Verdict::Check);
    EXPECT_LE(limiter.Tracked(), 2u);
  }
  // The newest is still barred; the oldest was forgotten to make room.
  EXPECT_EQ(begin(io, limiter, "192.0.2.4").verdict(), Verdict::Barred);
  EXPECT_EQ(begin(io, limiter, "192.0.2.1").verdict(), Verdict::Check);
}

TEST(BoundedPool, RefusesWorkBeyondItsBoundAtOnceAndTakesItAgainAfter) {
  asio::io_context io;
  BoundedPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::optional<int>> results(3);
  bool thirdDone = false;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto job = [gate, i] {
            gate.wait();
            return i;
          };
          results[i] = co_await TryRunBlocking(pool, std::move(job));
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        results[2] = co_await TryRunBlocking(pool, [] { return 7; });
        thirdDone = true;
        // Refused without waiting for the two that hold the pool.
        EXPECT_EQ(pool.Pending(), 2u);
        release.set_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(thirdDone);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 1);
  EXPECT_FALSE(results[2].has_value());
  EXPECT_EQ(pool.Pending(), 0u);

  std::optional<int> again;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { again = co_await TryRunBlocking(pool, [] { return 9; }); },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(again, 9);
}

TEST(BoundedPool, ItsThreadsRunAtTheLowerPriorityAskedAndNoOtherDoes) {
  asio::io_context io;
  BoundedPool pool(1, 4, 5);
  errno = 0;
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  std::optional<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
        seen = co_await TryRunBlocking(pool, std::move(job));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, std::min(mine + 5, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine);
}

}  // namespace
}  // namespace postern::base
