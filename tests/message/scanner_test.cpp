// The header scanner that intake feeds as a message streams in must pick
// exactly what ParseRFC5322 picks from the whole message, however the
// message is cut into pieces, and must give up (not grow) on a header block
// larger than its budget.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/parse.h"

namespace postern::message {
namespace {

// pieces: cut points in the message, in order.
ParsedMessage scan(const std::string& raw, const std::vector<std::size_t>& cuts,
                   std::size_t budget = HeaderScanner::kUnlimited) {
  HeaderScanner s(budget);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    s.Feed(std::string_view(raw).substr(from, cut - from));
    from = cut;
  }
  s.Feed(std::string_view(raw).substr(from));
  s.Finish();
  EXPECT_FALSE(s.Overflowed());
  return s.Headers();
}

void expectSame(const ParsedMessage& got, const ParsedMessage& want) {
  EXPECT_EQ(got.From, want.From);
  EXPECT_EQ(got.To, want.To);
  EXPECT_EQ(got.Date, want.Date);
  EXPECT_EQ(got.Subject, want.Subject);
}

struct Tricky {
  const char* name;
  std::string raw;
};

std::vector<Tricky> trickyMessages() {
  const std::string mib(1 << 20, 'x');
  return {
      {"plain", "From: a@x\r\nTo: b@y\r\nDate: Mon\r\nSubject: hi\r\n\r\nbody\r\n"},
      {"case, blanks and tabs", "FROM:   a@x  \r\nsubject:\thi \r\nTo:\r\n\r\n"},
      {"last occurrence wins", "Subject: one\r\nTo: a\r\nSubject: two\r\nTo: b\r\n\r\n"},
      {"folded with tabs and spaces",
       "Subject: first\r\n\t second  \r\n  third\r\nTo: t\r\n \r\n\r\n"},
      {"value only on the continuation", "Subject:\r\n\tlater\r\n\r\n"},
      {"fold of a field not wanted", "X-Long: a\r\n b\r\nTo: t\r\n c\r\n\r\n"},
      {"fold before any field", " stray\r\n\tmore\r\nTo: t\r\n\r\n"},
      {"blank before the colon", "Subject : nope\r\nTo : no\r\n\r\n"},
      {"name that starts like a wanted one", "Subjects: no\r\nFromage: no\r\nTo: yes\r\n\r\n"},
      {"colon late in a long name", "XXXXXXXXXXXXXXXXXXXXX: v\r\nDate: d\r\n\r\n"},
      {"garbage and empty names", "garbage\r\n: empty\r\nTo: t\r\n\r\n"},
      {"no blank line: all header, no final CRLF", "To: t\r\nSubject: s"},
      {"no blank line, final CR", "To: t\r\nSubject: s\r"},
      {"last line a lone CR", "To: t\r\n\r"},
      {"blank line first", "\r\nSubject: s\r\n"},
      {"bare LF lines", "To: t\nSubject: s\n\nFrom: f\n"},
      {"CR inside lines", "Subject: a\rb\r\nTo: x\r\r\n\r\r\nFrom: f\r\n\r\n"},
      {"CR CR LF as the blank line", "To: t\r\n\r\r\nFrom: not header\r\n"},
      {"body after the block", "To: t\r\n\r\nSubject: s\r\n"},
      {"empty message", ""},
      {"line of exactly 1 MiB with its LF",
       "To: t\r\nX: " + std::string((1 << 20) - 5, 'y') + "\r\nSubject: after\r\n\r\n"},
      {"line one byte over 1 MiB ends the block",
       "To: t\r\nX: " + std::string((1 << 20) - 4, 'y') + "\r\nSubject: after\r\n\r\n"},
      {"wanted field over 1 MiB is dropped", "To: t\r\nSubject: " + mib + "\r\n\r\n"},
      {"continuation over 1 MiB stops the fold",
       "Subject: head\r\n\ttail\r\n\t" + mib + "\r\nTo: t\r\n\r\n"},
      {"final line of exactly 1 MiB without LF", "To: t\r\nSubject: " + mib.substr(9)},
  };
}

TEST(HeaderScanner, PicksWhatParseRFC5322PicksFromTrickyMessages) {
  for (const Tricky& t : trickyMessages()) {
    SCOPED_TRACE(t.name);
    const ParsedMessage want = ParseRFC5322(t.raw);
    if (std::string_view(t.name).starts_with("line ")) {  // both sides of the 1 MiB bound
      EXPECT_EQ(want.Subject, std::string_view(t.name).ends_with("LF") ? "after" : "");
    }
    expectSame(scan(t.raw, {}), want);
    // Cut at every offset of a small message (the big ones: of their first
    // line, and around their big line's end).
    const std::size_t limit = t.raw.size() > 4096 ? 40 : t.raw.size();
    for (std::size_t cut = 0; cut <= limit; ++cut) {
      SCOPED_TRACE(cut);
      expectSame(scan(t.raw, {cut}), want);
    }
    if (t.raw.size() > (1 << 20)) {
      for (const std::size_t cut : {std::size_t{1} << 20, (std::size_t{1} << 20) + 6,
                                    t.raw.size() - 4}) {
        expectSame(scan(t.raw, {cut}), want);
      }
    }
  }
}

TEST(HeaderScanner, ByteByByteIsTheSame) {
  for (const Tricky& t : trickyMessages()) {
    if (t.raw.size() > 4096) continue;
    SCOPED_TRACE(t.name);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < t.raw.size(); ++i) cuts.push_back(i);
    expectSame(scan(t.raw, cuts), ParseRFC5322(t.raw));
  }
}

TEST(HeaderScanner, GivesUpPastItsBudgetAndStopsAtTheBlankLine) {
  HeaderScanner small(64);
  small.Feed("X-Unwanted: " + std::string(500, 'u') + "\r\nTo: t\r\n");
  EXPECT_FALSE(small.Overflowed()) << "fields not wanted are not held";
  small.Feed("Subject: " + std::string(100, 's') + "\r\n");
  EXPECT_TRUE(small.Overflowed());
  EXPECT_TRUE(small.Done());

  HeaderScanner done;
  done.Feed("To: t\r\n\r\nSubject: in the body\r\n");
  EXPECT_TRUE(done.Done());
  done.Finish();
  EXPECT_EQ(done.Headers().To, "t");
  EXPECT_EQ(done.Headers().Subject, "");
}

}  // namespace
}  // namespace postern::message
