/*
 * Tables of inputs and exact results pin down how text is quoted, how durations are read into
 * nanoseconds, and how strings are trimmed and compared without regard to case. Duration errors
 * are compared whole, so their wording and the quoted input in them are part of what is checked.
 */
#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/quote.h"

namespace postern::base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    // A std::string rather than a C string, so that the row with a NUL inside keeps all 5 bytes.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, ParsesTheConfigurationSyntax) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* in;
    // In nanoseconds: 1m30s is 90 s, so 90000000000. The last two rows are the ends of the int64_t
    // range; the negative one has a magnitude one greater than INT64_MAX, so it cannot be parsed
    // as a positive int64_t and then negated.
    int64_t want;
  } cases[] = {
      {"2s", 2000000000},
      {"1m30s", 90000000000},
      {"1.5h", 5400000000000},
      {"-1.5s", -1500000000},
      {"+300ms", 300000000},
      {"10\xC2\xB5s", 10000},
      {"10us", 10000},
      {"0", 0},
      {".5s", 500000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

// A bare "0" is accepted above, but any other number needs a unit. A trailing space counts as part
// of the unit, and a value one past INT64_MAX is refused instead of wrapping.
TEST(Duration, RefusesMalformedText) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"2", "time: missing unit in duration \"2\""},
      {"2x", "time: unknown unit \"x\" in duration \"2x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-", "time: invalid duration \"-\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

TEST(Text, TrimAndFold) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(ToLower("MiXeD@Example.ORG"), "mixed@example.org");
  EXPECT_TRUE(EqualFold("From", "fROM"));
  EXPECT_TRUE(HasPrefixFold("to:<x>", "TO:"));
}

}  // namespace
}  // namespace postern::base
