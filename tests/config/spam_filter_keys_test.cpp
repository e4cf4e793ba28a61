// The spam_filter block: absent, nothing is compiled or written back; set,
// only the keys the file has survive a save; the URL must be plain HTTP to
// a host and port, the timeout a positive duration, on_error one of two;
// an unknown key inside is reported like any other.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "testenv.h"

namespace postern::config {
namespace {

// Ends after a complete domain item, so a spam_filter block can be appended at column zero.
constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n"
    "domains:\n  - name: example.com\n    local_delivery: true\n";

TEST(SpamFilterKeys, AbsentIsNotWrittenAndSetKeysSurviveASave) {
  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(plain->SpamFilter);
  EXPECT_EQ(EncodeYAML(*plain).find("spam_filter"), std::string::npos);

  // Leaves out timeout on purpose, to see that its default stays out of the saved file.
  auto set = ParseYAML(std::string(kBase) +
                       "spam_filter:\n  rspamd_url: \"http://127.0.0.1:11333\"\n"
                       "  on_error: tempfail\n");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  const std::string text = EncodeYAML(*set);
  // The block moves ahead of domains, and on_error is followed directly by domains, which leaves
  // no place for a key the input did not have.
  EXPECT_NE(text.find("spam_filter:\n  rspamd_url: \"http://127.0.0.1:11333\"\n"
                      "  on_error: tempfail\ndomains:\n"),
            std::string::npos)
      << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeYAML(*back), text);

  std::vector<UnknownKey> unknown;
  // The misspelt "url" sits beside a valid rspamd_url. Its path must carry the block name, and the
  // parse still succeeds.
  auto odd = ParseYAML(std::string(kBase) + "spam_filter:\n  rspamd_url: http://[::1]\n"
                                            "  url: x\n",
                       &unknown);
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Path, "spam_filter.url");
}

TEST(SpamFilterKeys, CompileChecksEveryKeyAndFillsDefaults) {
  testing::ScopedEnv env;
  struct Case {
    std::string block;
    // Part of the expected message; the check searches for it and does not compare the whole text.
    std::string error;  // empty: compiles
  };
  // A single closing slash is accepted but a longer path such as /checkv2 is not, and the scheme
  // may be in capitals. The port may be left out, but a colon with nothing after it spoils the
  // host[:port] form, while 0 and 70000 have the form and fail on the range, which ends at 65535.
  // A zero timeout is a valid duration and is refused by a rule of its own.
  const Case cases[] = {
      {"{rspamd_url: \"http://127.0.0.1:11333\"}", ""},
      {"{rspamd_url: \"http://[::1]:11333/\", timeout: 1500ms, on_error: accept}", ""},
      {"{rspamd_url: \"HTTP://filter.internal\"}", ""},
      {"{timeout: 5s}", "spam_filter.rspamd_url is required"},
      {"{rspamd_url: \"https://127.0.0.1:11333\"}", "must start with http://"},
      {"{rspamd_url: \"127.0.0.1:11333\"}", "must start with http://"},
      {"{rspamd_url: \"http://127.0.0.1:11333/checkv2\"}", "must have no path"},
      {"{rspamd_url: \"http://user@127.0.0.1:11333\"}", "is not host[:port]"},
      {"{rspamd_url: \"http://::1:11333\"}", "is not host[:port]"},
      {"{rspamd_url: \"http://127.0.0.1:0\"}", "has no valid port"},
      {"{rspamd_url: \"http://127.0.0.1:70000\"}", "has no valid port"},
      {"{rspamd_url: \"http://127.0.0.1:\"}", "is not host[:port]"},
      {"{rspamd_url: \"http://127.0.0.1\", timeout: soon}", "spam_filter.timeout: "},
      {"{rspamd_url: \"http://127.0.0.1\", timeout: 0s}", "spam_filter.timeout must be positive"},
      {"{rspamd_url: \"http://127.0.0.1\", on_error: reject}", "spam_filter.on_error: unknown"},
  };
  for (const auto& c : cases) {
    // Each block is a flow mapping, so it fits on one line behind its key.
    auto root = ParseYAML(std::string(kBase) + "spam_filter: " + c.block + "\n");
    ASSERT_TRUE(root.has_value()) << c.block << ": " << root.error().Message();
    auto cfg = CompileTest(*root);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.block << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.block;
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos)
          << c.block << ": " << cfg.error().Message();
    }
  }

  // Gives nothing but the URL, with blanks around it and a closing slash, so all other fields
  // checked below are defaults.
  auto root = ParseYAML(std::string(kBase) +
                        "spam_filter:\n  rspamd_url: \" http://127.0.0.1:11333/ \"\n");
  ASSERT_TRUE(root.has_value());
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->SpamFilter);
  // Blanks and the closing slash are gone from the compiled URL.
  EXPECT_EQ(cfg->SpamFilter->URL, "http://127.0.0.1:11333");
  // Without further keys the timeout is ten seconds, a filter error does not lead to a temporary
  // failure, and authenticated senders are skipped.
  EXPECT_EQ(cfg->SpamFilter->Timeout, std::chrono::seconds(10));
  EXPECT_FALSE(cfg->SpamFilter->TempfailOnError);
  EXPECT_TRUE(cfg->SpamFilter->SkipAuthenticated);
  EXPECT_EQ(EnabledFeatures(*cfg), (std::vector<std::string>{"spam_filter"}));

  // Without the block the compiled field stays empty; the defaults above apply only once the block
  // exists.
  auto off = ParseYAML(kBase);
  ASSERT_TRUE(off.has_value());
  auto plainCfg = CompileTest(*off);
  ASSERT_TRUE(plainCfg.has_value());
  EXPECT_FALSE(plainCfg->SpamFilter);
}

}  // namespace
}  // namespace postern::config
