// The destinations block: absent, nothing is compiled or written back;
// set, it saves as it was read and reads back the same; receivers inherit
// the defaults' limits; bad values name their key; an unknown key inside is
// reported like any other.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "testenv.h"

namespace postern::config {
namespace {

constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n"
    "domains:\n  - name: example.com\n    local_delivery: true\n";

constexpr const char* kBlock =
    "destinations:\n"
    "  group_recipients: true\n"
    "  defaults:\n"
    "    concurrency: 10\n"
    "    min_delay: \"1s\"\n"
    "  receivers:\n"
    "    - name: microsoft\n"
    "      domains: [outlook.com, hotmail.com]\n"
    "      mx: [\".protection.outlook.com\"]\n"
    "      concurrency: 2\n"
    "    - name: slow\n"
    "      domains: [slow.example]\n"
    "      recipients_per_transaction: 50\n"
    "      probe_interval: \"30s\"\n";

TEST(DestinationsKeys, AbsentIsNotWrittenAndTheBlockSurvivesASave) {
  testing::ScopedEnv env;
  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(plain->Destinations);
  EXPECT_EQ(EncodeYAML(*plain).find("destinations"), std::string::npos);
  auto plainCfg = CompileTest(*plain);
  ASSERT_TRUE(plainCfg.has_value());
  EXPECT_FALSE(plainCfg->Destinations);

  std::vector<UnknownKey> unknown;
  auto set = ParseYAML(std::string(kBase) + kBlock, &unknown);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_TRUE(unknown.empty());
  const std::string text = EncodeYAML(*set);
  EXPECT_NE(text.find(kBlock), std::string::npos) << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(EncodeYAML(*back), text);

  auto cfg = CompileTest(*set);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->Destinations);
  const DestinationSettings& d = *cfg->Destinations;
  EXPECT_TRUE(d.GroupRecipients);
  EXPECT_TRUE(d.NeedsMX());
  EXPECT_EQ(d.Defaults.Concurrency, 10);
  ASSERT_EQ(d.Rules.size(), 2u);
  EXPECT_EQ(d.Rules[0].Limits.Concurrency, 2);
  EXPECT_EQ(d.Rules[0].Limits.MinDelay, std::chrono::seconds(1));  // inherited
  EXPECT_EQ(d.Rules[1].Limits.Concurrency, 10);
  EXPECT_EQ(d.Rules[1].Limits.ProbeInterval, std::chrono::seconds(30));
  EXPECT_EQ(d.Rules[1].Limits.RecipientsPerTransaction, 50);

  // An empty block is a block: it switches the limits on with the defaults.
  auto empty = ParseYAML(std::string(kBase) + "destinations: {defaults: {}}\n");
  ASSERT_TRUE(empty.has_value());
  auto emptyCfg = CompileTest(*empty);
  ASSERT_TRUE(emptyCfg.has_value()) << emptyCfg.error().Message();
  ASSERT_TRUE(emptyCfg->Destinations);
  EXPECT_FALSE(emptyCfg->Destinations->GroupRecipients);
  EXPECT_EQ(emptyCfg->Destinations->Defaults.Concurrency, kDefaultDestinationConcurrency);
  auto emptyBack = ParseYAML(EncodeYAML(*empty));
  ASSERT_TRUE(emptyBack.has_value()) << EncodeYAML(*empty);
  EXPECT_TRUE(emptyBack->Destinations);

  auto odd = ParseYAML(std::string(kBase) +
                           "destinations:\n  fair: true\n  receivers:\n"
                           "    - {name: a, domains: [a.example], speed: 3}\n",
                       &unknown);
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].Path, "destinations.receivers[0].speed");
  EXPECT_EQ(unknown[1].Path, "destinations.fair");
}

TEST(DestinationsKeys, CompileChecksEveryKey) {
  testing::ScopedEnv env;
  struct Case {
    std::string block;
    std::string error;  // empty: compiles
  };
  const Case cases[] = {
      {"{defaults: {concurrency: 1, min_delay: 0s}}", ""},
      {"{defaults: {concurrency: 0}}", "destinations.defaults.concurrency must be at least 1"},
      {"{defaults: {concurrency: many}}", "destinations.defaults.concurrency: cannot use"},
      {"{defaults: {min_delay: soon}}", "destinations.defaults.min_delay: "},
      {"{defaults: {min_delay: 11m}}", "min_delay must be at most 10m"},
      {"{defaults: {probe_interval: 0s}}", "probe_interval: \"0s\" must be positive"},
      {"{defaults: {recipients_per_transaction: 5000}}", "between 1 and 1000"},
      {"{group_recipients: maybe}", "destinations.group_recipients: cannot use"},
      {"{receivers: [{domains: [a.example]}]}", "destinations.receivers[0].name is required"},
      {"{receivers: [{name: a}]}", "needs domains or mx"},
      {"{receivers: [{name: a, domains: [x.example]}, {name: A, domains: [y.example]}]}",
       "is given twice"},
      {"{receivers: [{name: a, domains: [\"bad domain\"]}]}", "is not a domain"},
      {"{receivers: [{name: a, mx: [\"google.com.\"]}]}", "is not the end of a host name"},
      {"{receivers: x}", "destinations.receivers: cannot use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto root = ParseYAML(std::string(kBase) + "destinations: " + c.block + "\n");
    if (!root) {
      ASSERT_FALSE(c.error.empty()) << root.error().Message();
      EXPECT_NE(root.error().Message().find(c.error), std::string::npos)
          << root.error().Message();
      continue;
    }
    auto cfg = CompileTest(*root);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos) << cfg.error().Message();
    }
  }
}

}  // namespace
}  // namespace postern::config
