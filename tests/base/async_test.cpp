#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/error.h"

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

}  // namespace
}  // namespace postern::base
