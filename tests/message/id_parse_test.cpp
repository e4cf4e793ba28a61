// Queue identifiers (format, order, uniqueness) and header picking (folding,
// last occurrence, names that do not count, where the header block ends).
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "message/id.h"
#include "message/parse.h"

namespace postern::message {
namespace {

TEST(NewQueueID, FormatIsNanosecondsDashSixteenHexAndIdsDiffer) {
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewQueueID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u) << *id;
    ASSERT_EQ((*id)[19], '-') << *id;
    for (int j = 0; j < 19; ++j) {
      ASSERT_TRUE(std::isdigit((unsigned char)(*id)[j])) << *id;
    }
    for (int j = 20; j < 36; ++j) {
      const char c = (*id)[j];
      ASSERT_TRUE(std::isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << *id;
    }
    // Byte order follows creation order (the clock only moves forward here).
    if (!prev.empty()) {
      EXPECT_LE(prev.substr(0, 19), id->substr(0, 19));
    }
    prev = *id;
    EXPECT_TRUE(seen.insert(*id).second) << "duplicate " << *id;
  }
}

struct ParseCase {
  const char* name;
  std::string raw;
  const char* from;
  const char* to;
  const char* date;
  const char* subject;
};

TEST(ParseRFC5322, PicksTheFourHeaders) {
  const std::string huge(1 << 20, 'x');
  const ParseCase cases[] = {
      {"plain", "From: a@x\r\nTo: b@y\r\nDate: Mon\r\nSubject: hi\r\n\r\nbody\r\n", "a@x", "b@y",
       "Mon", "hi"},
      {"names are case-insensitive, values trimmed", "FROM:   a@x  \r\nsubject:\thi \r\n\r\n",
       "a@x", "", "", "hi"},
      {"last occurrence wins", "Subject: one\r\nSubject: two\r\n\r\n", "", "", "", "two"},
      {"folding with tab and space", "Subject: first\r\n\t second  \r\n  third\r\nTo: t\r\n\r\n",
       "", "t", "", "first second third"},
      {"blank before the colon is another name", "Subject : nope\r\n\r\n", "", "", "", ""},
      {"no blank line: all header", "To: t\r\nSubject: s", "", "t", "", "s"},
      {"leading blank line: no headers", "\r\nSubject: s\r\n", "", "", "", ""},
      {"body headers are ignored", "To: t\r\n\r\nSubject: s\r\n", "", "t", "", ""},
      {"bare LF lines", "To: t\nSubject: s\n\nFrom: f\n", "", "t", "", "s"},
      {"continuation before any header is ignored", " stray\r\nTo: t\r\n\r\n", "", "t", "", ""},
      {"line without colon and a leading colon are skipped",
       "garbage\r\n: empty name\r\nTo: t\r\n\r\n", "", "t", "", ""},
      {"value keeps later colons and encoded words", "Subject: =?utf-8?q?a:b?=\r\n\r\n", "", "",
       "", "=?utf-8?q?a:b?="},
      {"a line over 1 MiB stops the scan",
       "To: t\r\nX-Big: " + huge + "\r\nSubject: after\r\n\r\n", "", "t", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage m = ParseRFC5322(c.raw);
    EXPECT_EQ(m.Raw, c.raw);
    EXPECT_EQ(m.From, c.from);
    EXPECT_EQ(m.To, c.to);
    EXPECT_EQ(m.Date, c.date);
    EXPECT_EQ(m.Subject, c.subject);
  }
}

TEST(SplitHeader, NameUntrimmedValueTrimmed) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"Subject: hi", "Subject", "hi", true},
      {"Subject :hi", "Subject ", "hi", true},
      {"X:", "X", "", true},
      {"a: b: c", "a", "b: c", true},
      {"no colon", "", "", false},
      {": value", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const HeaderField h = splitHeader(c.line);
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.value, c.value);
  }
}

TEST(CountHops, CountsReceivedAndOurTraceFieldsInTheHeaderBlockOnly) {
  struct Case {
    const char* name;
    std::string raw;
    int hops;
  };
  const std::string received = "Received: from a by b; Mon, 1 Jan 2024 00:00:00 +0000\r\n";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += received;
  for (const Case& c : std::initializer_list<Case>{
           {"none", "Subject: x\r\n\r\nbody\r\n", 0},
           {"received and trace lines",
            "X-Forwarded-By: mx.a\r\nX-Original-Envelope-To: b@c\r\n" + received + received +
                "Subject: x\r\n\r\n",
            3},
           {"names in any case, blank before the colon",
            "RECEIVED: x\r\nx-forwarded-by: y\r\nReceived : z\r\n\r\n", 3},
           {"folded lines count once",
            "Received: from a\r\n\tby b\r\n  Received: not a field\r\n", 1},
           {"the body is not counted", "Subject: x\r\n\r\n" + received + received, 0},
           {"bare LF lines", "Received: a\nReceived: b\n\nReceived: c\n", 2},
           {"look-alikes", "Received-SPF: pass\r\nX-Received: x\r\nReceivedx: y\r\n\r\n", 0},
           {"fifty", fifty + "\r\nbody\r\n", 50},
       }) {
    EXPECT_EQ(CountHops(c.raw), c.hops) << c.name;
  }
}

}  // namespace
}  // namespace postern::message
