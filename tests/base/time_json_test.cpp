/*
 * Checks the two text forms that must come out exactly: timestamps and JSON. Times are built from
 * Unix nanoseconds, from seconds or by parsing RFC 3339 text, then formatted back in UTC, so that
 * reading and writing are held to agree with each other. The JSON tests drive one writer through
 * chained calls and compare the whole output, once indented with HTML escaping and once compact
 * without it.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"

namespace postern::base {
namespace {

TEST(Time, FormatsRFC3339WithTrimmedFraction) {
  // A default Time is the start of year 1, not the Unix epoch, which is why the next line expects
  // a different date for 0 nanoseconds.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  // The fraction .123400000 loses its trailing zeros and becomes .1234, while a single nanosecond
  // below needs all nine digits.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1765769125123400000)),
            "2025-12-15T03:25:25.1234Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1765769125000000001)),
            "2025-12-15T03:25:25.000000001Z");
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(Time, ParseRoundTripsAndNormalisesOffsets) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2026-12-15T03:25:25.123456789Z",
                           "2024-02-29T23:59:59.5Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  // An offset of +01:00 is ahead of UTC, so 04:25:25 is stored as 03:25:25 and the offset itself
  // is not kept.
  auto t = ParseRFC3339("2026-12-15T04:25:25+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T03:25:25Z");
  // Besides missing parts, this covers dates that do not exist: month 13, and 29 February in 2023,
  // which is no leap year. A dot with no digits after it is refused too.
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2026-12-15T03:25:25", "2026-12-15T03:25:25.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// Found by fuzzing the metadata decoder: an offset that moves the instant
// past the four-digit years gave a time that was written back as a text no
// reader accepts (year 10000) or as another time (the sign of year -1 lost),
// so the next rewrite of a record broke it.
TEST(Time, OnlyInstantsWithAFourDigitUTCYearAreRead) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // The range is judged after the offset is applied: 23:00 at -01:00 on the last day of 9999 is
  // midnight of year 10000 and refused, while 00:00 at -01:00 in year 0000 is 01:00 UTC and
  // accepted.
  for (const Case& c : std::initializer_list<Case>{
           {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
           {"9999-12-31T23:59:59+01:00", "9999-12-31T22:59:59Z"},
           {"9999-12-31T23:59:59.999999999-23:59", nullptr},
           {"9999-12-31T23:00:00-01:00", nullptr},
           {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
           {"0000-01-01T00:00:00-01:00", "0000-01-01T01:00:00Z"},
           {"0000-01-01T00:00:00+00:01", nullptr},
       }) {
    auto t = ParseRFC3339(c.text);
    if (c.utc == nullptr) {
      ASSERT_FALSE(t.has_value()) << c.text;
      EXPECT_NE(t.error().Message().find("outside the years 0000 to 9999"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.utc);
    // The fallback is in year 1, which no accepted row yields, so a failed second parse cannot
    // look like a match.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*t)).value_or(Time{}), *t) << c.text;
  }
}

TEST(Time, FormatsMailHeaderDatesInUTC) {
  Time t;
  t.unix_seconds = 1797304525;  // 2026-12-15T03:15:25Z, a Tuesday
  EXPECT_EQ(FormatRFC5322(t), "Tue, 15 Dec 2026 03:15:25 +0000");
  t.unix_seconds = 1796440525;  // 2026-12-05, a Saturday: the day keeps two digits
  EXPECT_EQ(FormatRFC5322(t), "Sat, 05 Dec 2026 03:15:25 +0000");
}

// One nanosecond added to 1.999999999 s must carry into the seconds, and taking off 2 s lands at
// -1, just before the epoch.
TEST(Time, AddCarriesNanoseconds) {
  const Time t = Time::FromUnixNanos(1999999999);
  EXPECT_EQ(t.Add(Duration(1)).UnixNanos(), 2000000000);
  EXPECT_EQ(t.Add(Duration(-2000000000)).UnixNanos(), -1);
  EXPECT_EQ(t.Add(Duration(60000000000)).Sub(t).count(), 60000000000);
}

TEST(JSON, IndentedOutputMatchesByteForByte) {
  JSONWriter w(2, true);
  w.BeginObject();
  w.Key("s").String("<a&b>\xE2\x80\xA8\x01\n\xff");
  // An empty array stays on one line as [] even when indenting.
  w.Key("empty").BeginArray().EndArray();
  w.Key("list").BeginArray().String("x").Int(-3).EndArray();
  w.Key("obj").BeginObject().Key("t").Bool(true).Key("n").Null().EndObject();
  w.EndObject();
  EXPECT_EQ(w.Text(),
            "{\n"
            "  \"s\": \"\\u003ca\\u0026b\\u003e\\u2028\\u0001\\n\\ufffd\",\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    -3\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"t\": true,\n"
            "    \"n\": null\n"
            "  }\n"
            "}");
}

TEST(JSON, CompactWithoutHTMLEscaping) {
  // With indent 0 there are no line breaks and no space after the colon. The writer puts in commas
  // and colons itself, so callers only name keys and values in order.
  JSONWriter w(0, false);
  w.BeginObject().Key("k").String("<x>").Key("e").BeginObject().EndObject().EndObject();
  EXPECT_EQ(w.Text(), "{\"k\":\"<x>\",\"e\":{}}");
}

}  // namespace
}  // namespace postern::base
