// Page helpers: checkbox and line-list parsing, flash texts, times and the
// remaining-validity form, query escaping.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/format.h"

namespace postern::admin {
namespace {

using namespace std::chrono_literals;

TEST(CheckboxOn, OnlyOnAndOneCount) {
  EXPECT_TRUE(checkboxOn("on"));
  EXPECT_TRUE(checkboxOn("1"));
  for (const char* v : {"", "0", "off", "true", "yes", "ON", " 1", "1 "}) {
    EXPECT_FALSE(checkboxOn(v)) << '"' << v << '"';
  }
}

TEST(SplitLines, TrimsCarriageReturnsAndDropsBlankLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitLines("a@x.org\r\n\r\n  b@y.org  \r\n\t\r\nc@z.org"),
            (V{"a@x.org", "b@y.org", "c@z.org"}));
  EXPECT_EQ(splitLines("one"), V{"one"});
  EXPECT_EQ(splitLines(""), V{});
  EXPECT_EQ(splitLines("\r\n \n\r"), V{});
  EXPECT_EQ(splitLines("b@y.org\na@x.org\n"), (V{"b@y.org", "a@x.org"}));
}

TEST(Flash, TextsByPageAndValue) {
  EXPECT_EQ(domainsFlash("saved"), kSavedDomainsText);
  EXPECT_EQ(domainsFlash("anything"), kSavedDomainsText);
  EXPECT_EQ(domainsFlash("  "), "");
  EXPECT_EQ(mailboxesFlash("saved"),
            "Configuration saved to disk. Restart the server to apply.");
  EXPECT_EQ(mailboxesFlash(""), "");
  EXPECT_EQ(dashboardMsg(" runtime-applied "), kRuntimeAppliedText);
  EXPECT_EQ(dashboardMsg(" hello "), "hello");
  EXPECT_EQ(dashboardMsg(""), "");
  EXPECT_EQ(dashboardWarn("no-runtime"),
            "No runtime manager is bound; cannot apply config (this should not happen in normal "
            "server runs).");
  EXPECT_EQ(dashboardWarn("reload failed: boom"), "reload failed: boom");
  EXPECT_EQ(dashboardWarn("\t"), "");
}

TEST(FormatCertTime, WholeSecondsUTCOrDash) {
  EXPECT_EQ(formatCertTime(base::Time{}), "—");
  base::Time t = base::Time::FromUnixNanos(1738367999123456789);  // 2025-01-31T23:59:59.12Z
  EXPECT_EQ(formatCertTime(t), "2025-01-31T23:59:59Z");
}

TEST(FormatRemaining, Table) {
  const base::Time set = base::Time::FromUnixNanos(1);
  struct Case {
    base::Time notAfter;
    base::Duration remaining;
    const char* want;
  };
  const Case cases[] = {
      {base::Time{}, 10s, "—"},
      {set, 0s, "expired"},
      {set, -5s, "expired"},
      {set, 719h + 59min + 59s, "719h59m59s"},
      {set, 59min + 59s, "59m59s"},
      {set, 59s, "59s"},
      {set, 1h, "1h0m0s"},
      {set, 2min, "2m0s"},
      {set, 1499ms, "1s"},
      {set, 1500ms, "2s"},
      {set, 59min + 59s + 600ms, "1h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRemaining(c.notAfter, c.remaining), c.want)
        << "remaining " << c.remaining.count() << "ns";
  }
}

TEST(URLQuery, EscapesReservedCharactersAndBlanks) {
  EXPECT_EQ(urlquery("a b&c=d/e?f#g"), "a+b%26c%3Dd%2Fe%3Ff%23g");
  EXPECT_EQ(urlquery("postmaster@localhost"), "postmaster%40localhost");
  EXPECT_EQ(urlquery("1765-ab_c.~.eml"), "1765-ab_c.~.eml");
  EXPECT_EQ(urlquery("\"<x>\""), "%22%3Cx%3E%22");
  EXPECT_EQ(urlquery("é"), "%C3%A9");
}

}  // namespace
}  // namespace postern::admin
