// The limits block and the mailboxes' sending and limits keys: absent,
// nothing is compiled and the document saves as it was; set, they survive
// a save as written; counts must be non-negative integers and sending
// "suspended"; unknown keys inside are reported where they stand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "testenv.h"

namespace postern::config {
namespace {

// Takes the sending limits and the suspended state of mailboxes from YAML text to the SendingRules
// held in a compiled config. kBase has no mailboxes and ends with a complete domains section, so
// the tests append whole top-level sections to it. Values of the wrong shape already fail in
// ParseYAML, while an unknown word for sending passes it and is refused by CompileTest. The rules
// merge the per_user defaults with a mailbox's own counts, where a written zero differs from an
// absent key.
constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n"
    "domains:\n  - name: example.com\n    local_delivery: true\n";

TEST(LimitsKeys, AbsentChangesNothingAndSetKeysSurviveASave) {
  testing::ScopedEnv env;
  auto bare = ParseYAML(kBase);  // no mailboxes key at all
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  const std::string plainText = std::string(kBase) +
                                "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n";
  auto plain = ParseYAML(plainText);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const std::string saved = EncodeYAML(*plain);
  EXPECT_EQ(saved.find("limits"), std::string::npos);
  EXPECT_EQ(saved.find("sending"), std::string::npos);
  auto plainCfg = CompileTest(*plain);
  ASSERT_TRUE(plainCfg.has_value()) << plainCfg.error().Message();
  // Sending stays empty when there is neither a limit nor a suspended mailbox, so callers must
  // test it before use.
  EXPECT_FALSE(plainCfg->Sending);

  // The first address is written with a capital A but looked up in lower case below, so the
  // compiled rules must not depend on the spelling in the file.
  auto set = ParseYAML(std::string(kBase) +
                       "limits:\n  per_user:\n    messages_per_hour: 100\n"
                       "    recipients_per_day: 1000\n    suspend_on_limit: true\n"
                       "mailboxes:\n  - address: A@example.com\n    local_inbox: true\n"
                       "    sending: suspended\n    limits:\n      messages_per_hour: 0\n"
                       "      recipients_per_hour: 7\n"
                       "  - address: b@example.com\n    local_inbox: true\n");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  const std::string text = EncodeYAML(*set);
  // The encoder has an order of its own: limits comes out ahead of domains, although the input has
  // it after them.
  EXPECT_NE(text.find("limits:\n  per_user:\n    messages_per_hour: 100\n"
                      "    recipients_per_day: 1000\n    suspend_on_limit: true\ndomains:\n"),
            std::string::npos)
      << text;
  // The zero must be written out. Dropping it would let the mailbox fall back to the default of
  // 100 after a save.
  EXPECT_NE(text.find("    sending: suspended\n    limits:\n      messages_per_hour: 0\n"
                      "      recipients_per_hour: 7\n  - address: b@example.com\n"),
            std::string::npos)
      << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeYAML(*back), text);
  // The second argument is the indent width: with 4, per_user stands at four spaces and its keys
  // at eight.
  EXPECT_NE(EncodeYAML(*back, 4).find("    per_user:\n        messages_per_hour: 100\n"),
            std::string::npos);

  auto cfg = CompileTest(*set);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->Sending);
  // A reference into cfg, valid only while cfg lives and keeps its Sending.
  const SendingRules& rules = *cfg->Sending;
  EXPECT_TRUE(rules.SuspendOnLimit);
  // The values are messages per hour, recipients per hour and recipients per day. b has no counts
  // of its own, so it gets 100 and 1000 from per_user, and 0, no limit, for the one not set there.
  EXPECT_EQ(rules.For("b@example.com"), (UserLimitValues{100, 0, 1000}));
  EXPECT_EQ(rules.For("a@example.com"), (UserLimitValues{0, 7, 1000}))
      << "a mailbox's own count wins, zero lifts the default, the rest is inherited";
  EXPECT_TRUE(rules.IsSuspended("a@example.com"));
  EXPECT_FALSE(rules.IsSuspended("b@example.com"));
}

// One suspended mailbox is enough for rules to be compiled, even without a limits block; the
// default limits then hold no count.
TEST(LimitsKeys, OnlySuspendedMailboxesStillCompileRules) {
  testing::ScopedEnv env;
  auto root = ParseYAML(std::string(kBase) +
                        "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n"
                        "    sending: suspended\n");
  ASSERT_TRUE(root.has_value());
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->Sending);
  EXPECT_TRUE(cfg->Sending->IsSuspended("a@example.com"));
  EXPECT_FALSE(cfg->Sending->Default.Any());
}

TEST(LimitsKeys, BadValuesAreRefusedAndUnknownKeysReported) {
  testing::ScopedEnv env;
  struct Case {
    std::string text;  // after kBase
    std::string error;
  };
  // A count must be a plain integer: the quoted "10" is a string and is refused like "lots". These
  // messages write mailboxes[] without an index, unlike the paths of unknown keys.
  const Case cases[] = {
      {"limits: 5\n", "limits: cannot use \"5\" as a mapping"},
      {"limits:\n  per_user: [1]\n", "limits.per_user: cannot use a sequence as a mapping"},
      {"limits:\n  per_user:\n    messages_per_hour: -1\n", "limits.per_user.messages_per_hour"},
      {"limits:\n  per_user:\n    messages_per_hour: \"10\"\n", "as a count"},
      {"limits:\n  per_user:\n    recipients_per_day: lots\n", "as a count"},
      {"limits:\n  per_user:\n    suspend_on_limit: maybe\n", "as a boolean"},
      {"mailboxes:\n  - address: a@example.com\n    local_inbox: true\n    limits: 3\n",
       "mailboxes[].limits: cannot use \"3\" as a mapping"},
  };
  for (const Case& c : cases) {
    auto root = ParseYAML(std::string(kBase) + c.text);
    ASSERT_FALSE(root.has_value()) << c.text;
    EXPECT_NE(root.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << root.error().Message();
  }

  // Any text parses as a value of sending; the word itself is checked only when compiling.
  auto stopped = ParseYAML(std::string(kBase) +
                           "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n"
                           "    sending: paused\n");
  ASSERT_TRUE(stopped.has_value());
  auto cfg = CompileTest(*stopped);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().Message().find("sending: unknown \"paused\""), std::string::npos)
      << cfg.error().Message();

  std::vector<UnknownKey> unknown;
  // Each key is odd only for its place: suspend_on_limit is known under per_user but not in a
  // mailbox's limits, and recipients has a daily count where messages has none. Empty mappings are
  // reported as well.
  auto odd = ParseYAML(std::string(kBase) +
                           "limits:\n  per_user:\n    messages_per_day: 5\n  per_domain: {}\n"
                           "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n"
                           "    limits:\n      suspend_on_limit: true\n    limit: {}\n",
                       &unknown);
  ASSERT_TRUE(odd.has_value()) << odd.error().Message();
  std::vector<std::string> paths;
  for (const auto& k : unknown) paths.push_back(k.Path);
  // The comparison includes the order, which is not that of the document: the misspelt mailbox key
  // comes before those inside the limits blocks.
  EXPECT_EQ(paths, (std::vector<std::string>{"mailboxes[0].limit", "limits.per_user.messages_per_day",
                                             "limits.per_domain",
                                             "mailboxes[0].limits.suspend_on_limit"}));
}

}  // namespace
}  // namespace postern::config
