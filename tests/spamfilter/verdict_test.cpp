// The filter's reply read into a verdict: the actions, the numbers, the
// SMTP text made into one printable line, header fields whose names are
// checked and whose values cannot break out of their field, and the edit
// and replies each action leads to. Replies that are not a verdict fail.
#include <string>

#include <gtest/gtest.h>

#include "spamfilter/verdict.h"

namespace postern::spamfilter {
namespace {

constexpr const char* kJSON = "application/json";

TEST(Verdict, ReadsEachActionAndWhatBecomesOfTheMessage) {
  struct Case {
    std::string action;
    Action want;
    Disposition disposition;
  };
  const Case cases[] = {
      {"no action", Action::NoAction, Disposition::Keep},
      {"add header", Action::AddHeader, Disposition::Keep},
      {"rewrite subject", Action::RewriteSubject, Disposition::Keep},
      // A score band, not a deferral: it would come back the same on every retry.
      {"greylist", Action::Greylist, Disposition::Keep},
      {"soft reject", Action::SoftReject, Disposition::TryLater},
      {"reject", Action::Reject, Disposition::Refuse},
  };
  for (const auto& c : cases) {
    auto v = ParseReply(200, kJSON,
                        R"({"action":")" + c.action + R"(","score":7.5,"required_score":15})");
    ASSERT_TRUE(v.has_value()) << c.action << ": " << v.error().Message();
    EXPECT_EQ(v->Act, c.want) << c.action;
    EXPECT_EQ(ActionName(v->Act), c.action);
    EXPECT_EQ(Decide(v->Act), c.disposition) << c.action;
    EXPECT_DOUBLE_EQ(v->Score, 7.5);
    EXPECT_DOUBLE_EQ(v->RequiredScore, 15);
  }
}

TEST(Verdict, RepliesThatAreNoVerdictFail) {
  struct Case {
    int status;
    std::string contentType;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {500, kJSON, R"({"action":"reject"})", "filter answered HTTP 500"},
      {200, "text/html", R"({"action":"reject"})", "content type \"text/html\""},
      {200, "", R"({"action":"reject"})", "content type \"\""},
      {200, kJSON, R"({"action":"reject")", "bad JSON"},
      {200, kJSON, "[1,2]", "bad JSON: not an object"},
      {200, kJSON, R"({"score":3})", "no action in reply"},
      {200, kJSON, R"({"action":7})", "no action in reply"},
      {200, kJSON, "{\"action\":\"discard\\r\\n550 x\"}", "unknown action \"discard\""},
  };
  for (const auto& c : cases) {
    auto v = ParseReply(c.status, c.contentType, c.body);
    ASSERT_FALSE(v.has_value()) << c.body;
    EXPECT_NE(v.error().Message().find(c.error), std::string::npos) << v.error().Message();
  }
  EXPECT_TRUE(ParseReply(200, "Application/JSON; charset=utf-8", R"({"action":"no action"})"));
}

TEST(Verdict, RefusalsSayOnePrintableLine) {
  const auto reply = [](const std::string& message) {
    auto v = ParseReply(200, kJSON,
                        R"({"action":"reject","messages":{"smtp_message":)" + message + "}}");
    EXPECT_TRUE(v.has_value());
    return v ? RejectReply(*v) : std::string();
  };
  EXPECT_EQ(reply(R"("Spam message rejected")"), "550 5.7.1 Spam message rejected");
  EXPECT_EQ(reply(R"("first line\r\n250 smuggled")"), "550 5.7.1 first line");
  EXPECT_EQ(reply(R"("  tab\tand\u0007bell ")"), "550 5.7.1 tabandbell");
  EXPECT_EQ(reply(R"("\r\nonly after")"), "550 5.7.1 Message rejected as spam");
  EXPECT_EQ(reply("17"), "550 5.7.1 Message rejected as spam");
  EXPECT_EQ(reply("\"" + std::string(1000, 'x') + "\"").size(), 10u + 200u);
}

TEST(Verdict, KeptMessagesGetTheFiltersFieldsAndNothingThatBreaksTheHeader) {
  auto v = ParseReply(200, kJSON, R"({
    "action": "rewrite subject", "score": 6.2, "required_score": 15,
    "subject": "[SPAM] hello",
    "milter": {
      "add_headers": {
        "Authentication-Results": {"value": "mx; spf=pass\n\tsmtp.mailfrom=a.test", "order": 0},
        "X-Two": [{"value": "one"}, "two"],
        "X-Inject": "a\r\nBcc: victim@example.com\r\n\r\nbody",
        "Bad Name": "x",
        "X-Colon:": "x",
        "X-Empty": "\r\n",
        "X-Number": 5
      },
      "remove_headers": {"X-Spam": 0, "X-Old": -1, "Bad Name": 1, "X-Text": "1"}
    }
  })");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const auto edit = EditFor(*v);
  EXPECT_EQ(edit.Prefix,
            "X-Spam: Yes\r\n"
            "X-Spam-Score: 6.20 / 15.00\r\n"
            "Authentication-Results: mx; spf=pass\r\n\tsmtp.mailfrom=a.test\r\n"
            "X-Two: one\r\n"
            "X-Two: two\r\n"
            "X-Inject: a\r\n\tBcc: victim@example.com\r\n\tbody\r\n"
            "Subject: [SPAM] hello\r\n");
  ASSERT_EQ(edit.Remove.size(), 3u);
  EXPECT_EQ(edit.Remove[0].Name, "X-Spam");
  EXPECT_EQ(edit.Remove[0].Nth, 0);
  EXPECT_EQ(edit.Remove[1].Name, "X-Old");
  EXPECT_EQ(edit.Remove[1].Nth, -1);
  EXPECT_EQ(edit.Remove[2].Name, "Subject");

  // No action: only what the filter asks for; nothing at all when it asks nothing.
  auto clean = ParseReply(200, kJSON, R"({"action":"no action","score":-1,
    "milter":{"add_headers":{"Authentication-Results":"mx; dkim=none"}}})");
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(EditFor(*clean).Prefix, "Authentication-Results: mx; dkim=none\r\n");
  // Greylist is kept the same way: the filter's fields, no X-Spam.
  auto grey = ParseReply(200, kJSON, R"({"action":"greylist","score":5.4,"required_score":15,
    "milter":{"add_headers":{"Authentication-Results":"mx; dkim=none"}}})");
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(EditFor(*grey).Prefix, "Authentication-Results: mx; dkim=none\r\n");
  auto bare = ParseReply(200, kJSON, R"({"action":"no action"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(EditFor(*bare).Empty());
  // A filter that sets X-Spam itself does not get a second one.
  auto own = ParseReply(200, kJSON, R"({"action":"add header","score":8,"required_score":15,
    "milter":{"add_headers":{"X-Spam":"Yes"}}})");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(EditFor(*own).Prefix, "X-Spam-Score: 8.00 / 15.00\r\nX-Spam: Yes\r\n");
}

}  // namespace
}  // namespace postern::spamfilter
