// The header scanner that intake feeds as a message streams in must pick
// exactly what ParseRFC5322 picks from the whole message, however the
// message is cut into pieces, and must hold no more of a value than the
// record keeps, however large the header block.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/parse.h"

namespace postern::message {
namespace {

// pieces: cut points in the message, in order.
ParsedMessage scan(const std::string& raw, const std::vector<std::size_t>& cuts) {
  HeaderScanner s;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    s.Feed(std::string_view(raw).substr(from, cut - from));
    from = cut;
  }
  s.Feed(std::string_view(raw).substr(from));
  s.Finish();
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
  const std::size_t bound = kMaxRecordedValue;
  const std::string full(bound, 'v');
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
      // Around the recorded bound: blanks that may yet be trimmed, folds, a
      // character cut in two, and the rest of a value never held.
      {"value exactly at the bound", "Subject: " + full + "\r\n\r\n"},
      {"value one over the bound", "Subject: " + full + "w\r\n\r\n"},
      {"blanks past the bound, then text", "Subject: " + full.substr(2) + "   \t  x\r\n\r\n"},
      {"blanks past the bound, trimmed", "Subject: " + full.substr(2) + "  \t   \r\n\r\n"},
      {"folds of blanks past the bound",
       "Subject: " + full.substr(1) + "\r\n \r\n\t \r\n  \r\nTo: t\r\n\r\n"},
      {"folds of blanks past the bound, then text",
       "Subject: " + full.substr(1) + "\r\n \r\n\t \r\n  y\r\n\r\n"},
      {"folded value growing past the bound",
       "To: " + std::string(600, 'a') + "\r\n " + std::string(600, 'b') + " \r\n c\r\n\r\n"},
      {"two-byte character across the bound",
       "Subject: " + full.substr(1) + "\xc3\xa9z\r\n\r\n"},
      {"four-byte character across the bound",
       "Subject: " + full.substr(2) + "\xf0\x9f\x93\xa8z\r\n\r\n"},
      {"stray continuation bytes at the bound",
       "Subject: " + full.substr(2) + "\x80\x80\x80\x80\x80\r\n\r\n"},
      {"continuation over 1 MiB after the bound",
       "Subject: " + full + "\r\n\t" + mib + "\r\nTo: t\r\n\r\n"},
      {"continuation over 1 MiB across the bound",
       "Subject: " + full.substr(10) + "\r\n\t" + mib + "\r\nTo: t\r\n\r\n"},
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

// A header folded over thousands of lines (3 MB of "<", which the record
// would write six bytes a character) keeps the recorded prefix only.
TEST(HeaderScanner, KeepsABoundedPrefixOfAHugeFoldedValue) {
  std::string raw = "From: a@x\r\nSubject:";
  for (int i = 0; i < 3200; ++i) raw += " " + std::string(998, '<') + "\r\n";
  raw += "To: b@y\r\n\r\nbody\r\n";
  const ParsedMessage m = scan(raw, {raw.size() / 3, raw.size() / 2});
  EXPECT_EQ(m.Subject, std::string(kMaxRecordedValue, '<'));
  EXPECT_EQ(m.From, "a@x");
  EXPECT_EQ(m.To, "b@y");
  expectSame(m, ParseRFC5322(raw));
}

TEST(RecordedValue, CutsOnACharacterBoundary) {
  const std::string head(kMaxRecordedValue - 1, 'v');
  EXPECT_EQ(RecordedValue(head + "ab"), head + "a");
  EXPECT_EQ(RecordedValue(head + "\xc3\xa9"), head) << "é would be cut in two";
  EXPECT_EQ(RecordedValue(head + "a\xc3\xa9"), head + "a");
  EXPECT_EQ(RecordedValue(head.substr(1) + "\xe2\x80\xa6"), head.substr(1)) << "… cut after 2 of 3";
  EXPECT_EQ(RecordedValue(head + "\x80\x80"), head + "\x80") << "no UTF-8: cut at the bound";
  EXPECT_EQ(RecordedValue(head + "z"), head + "z");
}

TEST(HeaderScanner, StopsAtTheBlankLine) {
  HeaderScanner done;
  done.Feed("To: t\r\n\r\nSubject: in the body\r\n");
  EXPECT_TRUE(done.Done());
  done.Finish();
  EXPECT_EQ(done.Headers().To, "t");
  EXPECT_EQ(done.Headers().Subject, "");
}

}  // namespace
}  // namespace postern::message
