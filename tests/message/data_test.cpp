// DATA reading: framing, dot-unstuffing, the size limit (also while a line is
// still arriving), the pieces a message is handed out in, reading past a
// message that grew too big, and the errors a misbehaving client produces.
#include <deque>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fake_source.h"
#include "message/data.h"

namespace postern::message {
namespace {

using testing::FakeSource;
using testing::RunAwait;
using Step = DataReader::Step;
constexpr std::size_t kPiece = DataReader::kPieceSize;

// The message as the reader hands it out, every piece but the last checked
// to be exactly kPieceSize bytes; TooBig gives its error text.
boost::asio::awaitable<base::Result<std::string>> collect(BufferedReader& br, int64_t max) {
  std::string piece;
  std::string msg;
  DataReader data(br, max, piece);
  for (;;) {
    auto step = co_await data.Next();
    if (!step) co_return std::unexpected(step.error());
    if (*step == Step::TooBig) co_return std::unexpected(data.TooBigError());
    if (*step == Step::Piece) {
      EXPECT_EQ(piece.size(), kPiece);
    }
    EXPECT_LE(piece.size(), kPiece);
    msg += piece;
    if (*step == Step::End) co_return msg;
  }
}

base::Result<std::string> readData(std::deque<std::string> chunks, int64_t max) {
  FakeSource src(std::move(chunks));
  BufferedReader br(src);
  return RunAwait(collect(br, max));
}

// What the client meant: lines up to ".\r\n", one leading dot dropped.
std::string unstuffed(const std::string& wire) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = wire.find("\r\n", pos) + 2;
    std::string line = wire.substr(pos, end - pos);
    pos = end;
    if (line == ".\r\n") return out;
    if (line[0] == '.') line.erase(0, 1);
    out += line;
  }
}

struct DataCase {
  const char* name;
  std::deque<std::string> chunks;
  int64_t max;
  const char* want;  // stored message, or nullptr when an error is expected
  const char* err;   // expected error text
};

TEST(DataReader, FramingUnstuffingLimitAndErrors) {
  const DataCase cases[] = {
      {"immediate terminator is an empty message", {".\r\n"}, 100, "", nullptr},
      {"plain lines keep their CRLF", {"a\r\nbc\r\n.\r\n"}, 100, "a\r\nbc\r\n", nullptr},
      {"two dots become one, dot alone ends", {"..x\r\n..\r\n.\r\nafter\r\n"}, 100, ".x\r\n.\r\n",
       nullptr},
      {"only the first dot goes", {"...\r\n.\r\n"}, 100, "..\r\n", nullptr},
      {"inner CR stays", {"a\rb\r\n.\r\n"}, 100, "a\rb\r\n", nullptr},
      {"dot and CR that are no terminator", {".\r\r\n.\rx\r\n.\r\n"}, 100, "\r\r\n\rx\r\n",
       nullptr},
      {"split across many reads", {"Sub", "ject: x\r", "\n", ".", "\r", "\n"}, 100,
       "Subject: x\r\n", nullptr},
      {"exactly the limit after unstuffing", {"..abc\r\n.\r\n"}, 6, ".abc\r\n", nullptr},
      {"one byte over the limit", {"..abcd\r\n.\r\n"}, 6, nullptr, "message exceeds max size 6"},
      {"terminator fits with no room left", {"abcd\r\n.\r\n"}, 6, "abcd\r\n", nullptr},
      {"limit zero takes only the empty message", {".\r\n"}, 0, "", nullptr},
      {"limit zero refuses any line", {"\r\n.\r\n"}, 0, nullptr, "message exceeds max size 0"},
      {"bare LF", {"ok\r\nbad\n.\r\n"}, 100, nullptr, "line must end with CRLF in DATA"},
      {"lone LF line", {"\n"}, 100, nullptr, "line must end with CRLF in DATA"},
      {"dot and LF", {".\n"}, 100, nullptr, "line must end with CRLF in DATA"},
      {"bare LF found before the limit", {"abcdef\n"}, 5, nullptr,
       "line must end with CRLF in DATA"},
      {"long line found before its LF", {"abcdefgh\n"}, 5, nullptr, "message exceeds max size 5"},
      {"EOF mid-line", {"abc\r\npartial"}, 100, nullptr, "unexpected EOF in DATA"},
      {"EOF after a lone dot", {"."}, 100, nullptr, "unexpected EOF in DATA"},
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

// Messages of several pieces, with lines of every length around the piece
// boundary (stuffed dots, a ".\r" that is no terminator, CR inside lines),
// read in chunks of many sizes: the pieces joined are the message.
TEST(DataReader, PiecesJoinedAreTheMessageWhateverTheBoundaries) {
  std::mt19937 rng(22);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string wire;
    while (wire.size() < 3 * kPiece + 1000) {
      const std::size_t len = rng() % 3 == 0 ? rng() % 5 : rng() % 3000;
      std::string line(len, 'x');
      for (auto& ch : line) ch = "ab.\r "[rng() % 5];
      if (!line.empty() && line[0] == '.') line.insert(0, ".");  // stuffed, as a client sends it
      wire += line + "\r\n";
    }
    wire += ".\r\n";
    const std::string want = unstuffed(wire);
    std::deque<std::string> chunks;
    for (std::size_t pos = 0; pos < wire.size();) {
      const std::size_t n = 1 + rng() % (round % 2 == 0 ? 7000 : 40);
      chunks.push_back(wire.substr(pos, n));
      pos += n;
    }
    auto got = readData(chunks, static_cast<int64_t>(want.size()));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
    EXPECT_FALSE(readData({wire}, static_cast<int64_t>(want.size()) - 1).has_value());
  }
}

// A message of exactly whole pieces: the last full piece is handed out as a
// piece, and the end comes with nothing left over.
TEST(DataReader, MessageOfWholePiecesEndsWithAnEmptyTail) {
  const std::string line(kPiece - 2, 'm');
  FakeSource src({line + "\r\n" + line + "\r\n.\r\n"});
  BufferedReader br(src);
  std::string piece;
  DataReader data(br, 10 * kPiece, piece);
  EXPECT_EQ(RunAwait(data.Next()), Step::Piece);
  EXPECT_EQ(piece, line + "\r\n");
  EXPECT_EQ(RunAwait(data.Next()), Step::Piece);
  EXPECT_EQ(RunAwait(data.Next()), Step::End);
  EXPECT_EQ(piece, "");
}

TEST(DataReader, EndOfInputAtBoundaryIsTheSentinel) {
  auto got = readData({"x\r\n"}, 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrEOF));
}

TEST(DataReader, EndlessLineStopsAtTheLimitWithoutBufferingIt) {
  constexpr int64_t kLimit = 100000;
  FakeSource src({"first line\r\n"});
  src.Endless('a', 100 * kLimit);
  BufferedReader br(src);
  std::string piece;
  DataReader data(br, kLimit, piece);
  base::Result<Step> step;
  do {
    step = RunAwait(data.Next());
    EXPECT_LE(piece.size(), kPiece);
  } while (step && *step == Step::Piece);
  ASSERT_TRUE(step.has_value()) << step.error().Message();
  EXPECT_EQ(*step, Step::TooBig);
  EXPECT_EQ(data.TooBigError().Message(), "message exceeds max size 100000");
  // Reading stopped within one buffer of the limit.
  EXPECT_LE(src.Served(), static_cast<std::size_t>(kLimit) + BufferedReader::kSize);
}

TEST(DataReader, ReadErrorIsReturnedUnchanged) {
  const base::Error timeout("i/o timeout");
  FakeSource src({"abc\r\n"});
  src.FailWith(timeout);
  BufferedReader br(src);
  auto got = RunAwait(collect(br, 100));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(timeout));
}

TEST(DataReader, BytesAfterTheTerminatorStayBuffered) {
  // A pipelining client may send the next command in the same packet.
  FakeSource src({"body\r\n.\r\nQUIT\r\n"});
  BufferedReader br(src);
  auto msg = RunAwait(collect(br, 100));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "body\r\n");
  std::string next;
  ASSERT_TRUE(RunAwait(br.ReadLine(next, 100)).has_value());
  EXPECT_EQ(next, "QUIT\r\n");
}

// With SMTP extensions the session reads on past the limit to the "."
// line, keeping nothing, and answers there; framing faults still count.
TEST(DataReader, SkipReadsToTheTerminatorOfAMessageThatGrewTooBig) {
  struct Case {
    const char* name;
    std::string rest;  // after a line that passes the limit of 10
    const char* err;   // nullptr: skipped to the end, "NEXT" is the next line
  } cases[] = {
      {"more lines, stuffed dots, a dot-CR line", "more\r\n..\r\n.\rx\r\n.\r\nNEXT\r\n", nullptr},
      {"the terminator at once", ".\r\nNEXT\r\n", nullptr},
      {"bare LF", "x\n.\r\n", "line must end with CRLF in DATA"},
      {"EOF mid-line", "x", "unexpected EOF in DATA"},
      {"EOF between lines", "x\r\n", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the limit inside a line, and at its end.
    for (const std::string& over : {std::string(20, 'a') + "\r\n", std::string("aaa\r\n")}) {
      FakeSource src({"line\r\n" + over + c.rest});
      BufferedReader br(src);
      std::string piece;
      DataReader data(br, 10, piece);
      EXPECT_EQ(RunAwait(data.Next()), Step::TooBig);
      auto skipped = RunAwait(data.Skip());
      if (c.err != nullptr) {
        ASSERT_FALSE(skipped.has_value());
        EXPECT_EQ(skipped.error().Message(), c.err);
        continue;
      }
      ASSERT_TRUE(skipped.has_value()) << skipped.error().Message();
      std::string next;
      ASSERT_TRUE(RunAwait(br.ReadLine(next, 100)).has_value());
      EXPECT_EQ(next, "NEXT\r\n");
    }
  }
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

TEST(BufferedReader, PeekShowsBufferedBytesUntilConsumed) {
  FakeSource src({"abc", "de"});
  BufferedReader br(src);
  auto first = RunAwait(br.Peek());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(first->begin(), first->end()), "abc");
  br.Consume(2);
  auto rest = RunAwait(br.Peek());
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "c");
  br.Consume(1);
  auto next = RunAwait(br.Peek());  // the buffer was empty: read again
  EXPECT_EQ(std::string(next->begin(), next->end()), "de");
  br.Consume(2);
  auto end = RunAwait(br.Peek());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrEOF));
}

}  // namespace
}  // namespace postern::message
