// The asynchronous helpers of base: the blocking pool's hand-off, the
// completion that logs a task's exception, the cancellation signal and the
// connection deadline, driven on a real io_context.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/deadline.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "support/tempdir.h"

namespace postern::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(Async, RunBlockingResumesOnTheCallersThreadWithTheResult) {
  asio::io_context io;
  BlockingPool pool(2);
  const auto io_thread = std::this_thread::get_id();
  std::string got;
  bool ran_elsewhere = false;
  bool resumed_here = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<std::string> r = co_await RunBlocking(pool, [&]() -> Result<std::string> {
          ran_elsewhere = std::this_thread::get_id() != io_thread;
          return std::string("done");
        });
        co_await RunBlocking(pool, [] {});
        resumed_here = std::this_thread::get_id() == io_thread;
        got = r.value_or("");
      },
      asio::detached);
  io.run();  // must not return before the pool work is back
  EXPECT_EQ(got, "done");
  EXPECT_TRUE(ran_elsewhere);
  EXPECT_TRUE(resumed_here);
}

TEST(Async, RunBlockingHandsAThrownExceptionToTheAwaitingCoroutine) {
  asio::io_context io;
  BlockingPool pool(1);
  std::string caught;
  int after = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await RunBlocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        try {
          co_await RunBlocking(pool, [] { throw 42; });
        } catch (int) {
          caught += " and 42";
        }
        // The pool's one thread survived both.
        after = co_await RunBlocking(pool, [] { return 7; });
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "disk on fire and 42");
  EXPECT_EQ(after, 7);
}

// A task started on its own that dies of an exception says so in the log;
// one that returns leaves the log to itself.
TEST(Async, LogIfThrownLogsTheExceptionThatEndsATask) {
  const postern::testing::TempDir tmp;
  const std::string path = tmp.path() + "/log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto log = NewJSONLogger(fd);
    asio::io_context io;
    asio::co_spawn(
        io, []() -> asio::awaitable<void> { throw std::runtime_error("bug in a handler"); },
        LogIfThrown{log.get(), "console_task_aborted"});
    asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; },
                   LogIfThrown{log.get(), "quiet_task_aborted"});
    io.run();
  }
  ::close(fd);
  const std::string text = *ReadFile(path);
  EXPECT_NE(text.find("\"level\":\"ERROR\",\"msg\":\"console_task_aborted\","
                      "\"err\":\"bug in a handler\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("quiet_task_aborted"), std::string::npos) << text;
}

TEST(Async, ContextCancelWakesEveryWaiterAndLosesRacesCleanly) {
  asio::io_context io;
  Context ctx(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await ctx.Wait(); ++woken; }, asio::detached);
  }
  bool other_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Context never(co_await asio::this_coro::executor);
        auto r = co_await (never.Wait() || [&]() -> asio::awaitable<int> { co_return 7; }());
        other_won = r.index() == 1;
        ctx.Cancel();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(other_won);
  EXPECT_TRUE(ctx.Cancelled());
}

TEST(Async, DeadlineFiresOnceWhenDueAndNotWhenMovedOrDestroyed) {
  using std::chrono::milliseconds;
  asio::io_context io;
  int fired = 0;
  Deadline moved(io.get_executor(), [&] { ++fired; });
  Deadline due(io.get_executor(), [&] { fired += 10; });
  auto gone = std::make_unique<Deadline>(io.get_executor(), [&] { fired += 100; });
  bool movedExpired = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        moved.SetAfter(milliseconds(10));
        due.SetAfter(milliseconds(10));
        gone->SetAfter(milliseconds(10));
        gone.reset();  // its wait is still pending: it must never call
        moved.SetAfter(std::chrono::seconds(60));
        // Timers of one io_context complete in deadline order: by the time
        // this one is back, the 10 ms deadlines have had their turn.
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        movedExpired = moved.Expired();
        moved.Clear();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(fired, 10);
  EXPECT_TRUE(due.Expired());
  EXPECT_FALSE(movedExpired);
}

}  // namespace
}  // namespace postern::base
