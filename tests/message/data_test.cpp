// DATA reading: framing, dot-unstuffing, the size limit (also while a line is
// still arriving), and the errors a misbehaving client produces.
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "fake_source.h"
#include "message/data.h"

namespace postern::message {
namespace {

using testing::FakeSource;
using testing::RunAwait;

base::Result<std::string> readData(std::deque<std::string> chunks, int64_t max) {
  FakeSource src(std::move(chunks));
  BufferedReader br(src);
  return RunAwait(ReadDATA(br, max));
}

struct DataCase {
  const char* name;
  std::deque<std::string> chunks;
  int64_t max;
  const char* want;  // stored message, or nullptr when an error is expected
  const char* err;   // expected error text
};

TEST(ReadDATA, FramingUnstuffingLimitAndErrors) {
  const DataCase cases[] = {
      {"immediate terminator is an empty message", {".\r\n"}, 100, "", nullptr},
      {"plain lines keep their CRLF", {"a\r\nbc\r\n.\r\n"}, 100, "a\r\nbc\r\n", nullptr},
      {"two dots become one, dot alone ends", {"..x\r\n..\r\n.\r\nafter\r\n"}, 100, ".x\r\n.\r\n",
       nullptr},
      {"only the first dot goes", {"...\r\n.\r\n"}, 100, "..\r\n", nullptr},
      {"inner CR stays", {"a\rb\r\n.\r\n"}, 100, "a\rb\r\n", nullptr},
      {"split across many reads", {"Sub", "ject: x\r", "\n", ".", "\r", "\n"}, 100,
       "Subject: x\r\n", nullptr},
      {"exactly the limit after unstuffing", {"..abc\r\n.\r\n"}, 6, ".abc\r\n", nullptr},
      {"one byte over the limit", {"..abcd\r\n.\r\n"}, 6, nullptr, "message exceeds max size 6"},
      {"terminator fits with no room left", {"abcd\r\n.\r\n"}, 6, "abcd\r\n", nullptr},
      {"limit zero takes only the empty message", {".\r\n"}, 0, "", nullptr},
      {"limit zero refuses any line", {"\r\n.\r\n"}, 0, nullptr, "message exceeds max size 0"},
      {"bare LF", {"ok\r\nbad\n.\r\n"}, 100, nullptr, "line must end with CRLF in DATA"},
      {"lone LF line", {"\n"}, 100, nullptr, "line must end with CRLF in DATA"},
      {"EOF mid-line", {"abc\r\npartial"}, 100, nullptr, "unexpected EOF in DATA"},
      {"EOF at a line boundary", {"abc\r\n"}, 100, nullptr, "EOF"},
      {"EOF before anything", {}, 100, nullptr, "EOF"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readData(c.chunks, c.max);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ReadDATA, EndOfInputAtBoundaryIsTheSentinel) {
  auto got = readData({"x\r\n"}, 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrEOF));
}

TEST(ReadDATA, EndlessLineStopsAtTheLimitWithoutBufferingIt) {
  constexpr int64_t kLimit = 100000;
  FakeSource src({"first line\r\n"});
  src.Endless('a', 100 * kLimit);
  BufferedReader br(src);
  auto got = RunAwait(ReadDATA(br, kLimit));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "message exceeds max size 100000");
  // Reading stopped within one buffer of the limit.
  EXPECT_LE(src.Served(), static_cast<std::size_t>(kLimit) + BufferedReader::kSize);
}

TEST(ReadDATA, ReadErrorIsReturnedUnchanged) {
  const base::Error timeout("i/o timeout");
  FakeSource src({"abc\r\n"});
  src.FailWith(timeout);
  BufferedReader br(src);
  auto got = RunAwait(ReadDATA(br, 100));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(timeout));
}

TEST(ReadDATA, BytesAfterTheTerminatorStayBuffered) {
  // A pipelining client may send the next command in the same packet.
  FakeSource src({"body\r\n.\r\nQUIT\r\n"});
  BufferedReader br(src);
  auto msg = RunAwait(ReadDATA(br, 100));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "body\r\n");
  auto next = RunAwait(readSMTPCommandLine(br));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "QUIT");
}

TEST(BufferedReader, ReadLineHonoursTheCap) {
  FakeSource src({"abcdef\r\nxy\r\n"});
  BufferedReader br(src);
  std::string line;
  ASSERT_TRUE(RunAwait(br.ReadLine(line, 4)).has_value());
  EXPECT_EQ(line, "abcd");  // no LF: the cap came first
  line.clear();
  ASSERT_TRUE(RunAwait(br.ReadLine(line, 100)).has_value());
  EXPECT_EQ(line, "ef\r\n");
  line.clear();
  ASSERT_TRUE(RunAwait(br.ReadLine(line, 4)).has_value());
  EXPECT_EQ(line, "xy\r\n");  // a line of exactly the cap is whole
}

}  // namespace
}  // namespace postern::message
