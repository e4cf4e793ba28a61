// The catcher and dev_release blocks: absent, nothing is written back and
// nothing is limited; set, they survive a save byte for byte; their values
// are checked with errors that name the key; and the release allowlist's
// patterns match as a developer writes them.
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

TEST(CatcherKeys, AbsentIsNotWrittenAndSetBlocksSurviveASave) {
  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const std::string plainText = EncodeYAML(*plain);
  EXPECT_EQ(plainText.find("catcher"), std::string::npos);
  EXPECT_EQ(plainText.find("dev_release"), std::string::npos);
  auto plainCfg = CompileTest(*plain);
  ASSERT_TRUE(plainCfg.has_value());
  EXPECT_FALSE(plainCfg->Catcher.Keep.Limited());
  EXPECT_FALSE(plainCfg->Catcher.Release);

  std::vector<UnknownKey> unknown;
  auto set = ParseYAML(std::string(kBase) +
                           "catcher:\n  keep_messages: 5000\n  keep_for: 14d\n"
                           "dev_release:\n  address: smtp.mycompany.test\n  tls: may\n"
                           "  allow:\n    - \"*@mycompany.test\"\n    - 'qa\"x@b.test'\n",
                       &unknown);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_TRUE(unknown.empty());
  const std::string text = EncodeYAML(*set);
  EXPECT_NE(text.find("catcher:\n  keep_messages: 5000\n  keep_for: \"14d\"\n"
                      "dev_release:\n  address: \"smtp.mycompany.test\"\n  tls: \"may\"\n"
                      "  allow:\n    - \"*@mycompany.test\"\n    - \"qa\\\"x@b.test\"\n"),
            std::string::npos)
      << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(EncodeYAML(*back), text);

  auto cfg = CompileTest(*back);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Catcher.Keep.KeepMessages, 5000);
  EXPECT_EQ(cfg->Catcher.Keep.KeepFor, std::chrono::hours(24 * 14));
  ASSERT_TRUE(cfg->Catcher.Release);
  EXPECT_EQ(cfg->Catcher.Release->Host, "smtp.mycompany.test");
  EXPECT_EQ(cfg->Catcher.Release->Port, 587);
  EXPECT_FALSE(cfg->Catcher.Release->TLSRequired);
}

TEST(CatcherKeys, CompileChecksEveryKey) {
  testing::ScopedEnv env;
  env.Set("POSTERN_TEST_RELEASE_PW", "s3cret");
  env.Unset("POSTERN_NO_SUCH_VAR");
  struct Case {
    std::string blocks;
    std::string error;  // empty: compiles
  };
  const Case cases[] = {
      {"catcher: {keep_messages: 0, keep_for: 36h}", ""},
      {"catcher: {}", ""},
      {"catcher: {keep_messages: -1}", "catcher.keep_messages must not be negative"},
      {"catcher: {keep_messages: many}", "catcher.keep_messages: cannot use"},
      {"catcher: {keep_for: soon}", "catcher.keep_for: "},
      {"catcher: {keep_for: d}", "catcher.keep_for: "},
      {"catcher: {keep: 3}", "catcher.keep is not a known key"},
      {"dev_release: {address: \"[::1]:2525\", allow: [\"*\"]}", ""},
      {"dev_release: {address: smtp.test, username: u, password_env: POSTERN_TEST_RELEASE_PW, "
       "allow: [\"*@x.test\"]}",
       ""},
      {"dev_release: {allow: [\"*@x.test\"]}", "dev_release.address is required"},
      {"dev_release: {address: \"smtp.test:0\", allow: [\"*@x.test\"]}", "dev_release.address: "},
      {"dev_release: {address: smtp.test, tls: never, allow: [\"*@x.test\"]}", "dev_release.tls: "},
      {"dev_release: {address: smtp.test}", "dev_release.allow: at least one pattern"},
      {"dev_release: {address: smtp.test, allow: [\"a b@x\"]}", "is not an address pattern"},
      {"dev_release: {address: smtp.test, username: u, allow: [\"*\"]}", "dev_release.username"},
      {"dev_release: {address: smtp.test, username: u, password_env: POSTERN_NO_SUCH_VAR, "
       "allow: [\"*\"]}",
       "dev_release.password_env: \"POSTERN_NO_SUCH_VAR\" is not set"},
      {"dev_release: {address: smtp.test, username: u, password_file: /nonexistent/pw, "
       "allow: [\"*\"]}",
       "dev_release.password_file: "},
      {"dev_release: {address: smtp.test, allow: \"*\"}", "dev_release.allow: must be a list"},
  };
  for (const auto& c : cases) {
    auto root = ParseYAML(std::string(kBase) + c.blocks + "\n");
    if (!root) {
      ASSERT_FALSE(c.error.empty()) << c.blocks << ": " << root.error().Message();
      EXPECT_NE(root.error().Message().find(c.error), std::string::npos)
          << c.blocks << ": " << root.error().Message();
      continue;
    }
    auto cfg = CompileTest(*root);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.blocks << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.blocks;
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos)
          << c.blocks << ": " << cfg.error().Message();
      // The password never shows in an error.
      EXPECT_EQ(cfg.error().Message().find("s3cret"), std::string::npos);
    }
  }
}

TEST(CatcherKeys, ReleaseAllowlistPatterns) {
  const std::vector<std::string> patterns = {"*@mycompany.test", "qa+*@partner.test",
                                             "exact@one.test"};
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"alice@mycompany.test", true},     {"ALICE@MyCompany.Test", true},
      {"alice@sub.mycompany.test", false}, {"alice@mycompany.test.evil", false},
      {"qa+1@partner.test", true},        {"qa@partner.test", false},
      {"exact@one.test", true},           {"xexact@one.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReleaseAllowed(patterns, c.address), c.allowed) << c.address;
  }
  EXPECT_TRUE(ReleaseAllowed({"*"}, "anyone@anywhere.example"));
  EXPECT_FALSE(ReleaseAllowed({}, "anyone@anywhere.example"));
}

}  // namespace
}  // namespace postern::config
