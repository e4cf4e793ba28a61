// The mailbox field quota: the sizes it takes and their Dovecot form, the
// values validation refuses with the mailbox named, and a file without the
// field saving exactly as before.
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/quota.h"

namespace postern::config {
namespace {

constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n"
    "domains:\n  - name: example.com\n    local_delivery: true\n"
    "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n";

TEST(QuotaKeys, SizesBecomeDovecotLimits) {
  struct Case {
    const char* quota;
    const char* limit;  // empty: refused
  } cases[] = {
      {"1G", "1G"},        {"500M", "500M"},   {" 2 gb ", "2G"},  {"10GiB", "10G"},
      {"100k", "100K"},    {"3T", "3T"},        {"1048576", "1048576B"}, {"64B", "64B"},
      {"007M", "7M"},      {"0", ""},           {"0G", ""},        {"G", ""},
      {"1.5G", ""},        {"-1G", ""},         {"1X", ""},        {"1BB", ""},
      {"1 GBs", ""},       {"1000000000000G", ""},                 {"", ""},
  };
  for (const auto& c : cases) {
    auto limit = DovecotStorageLimit(c.quota);
    if (*c.limit == '\0') {
      EXPECT_FALSE(limit.has_value()) << c.quota << " gave " << *limit;
    } else {
      ASSERT_TRUE(limit.has_value()) << c.quota << ": " << limit.error().Message();
      EXPECT_EQ(*limit, c.limit) << c.quota;
    }
  }
}

TEST(QuotaKeys, ValidationNamesTheMailboxAndTheFieldRoundTrips) {
  auto bad = ParseYAML(std::string(kBase) + "    quota: lots\n");
  ASSERT_TRUE(bad.has_value());
  auto compiled = CompileTest(*bad);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().Message(),
            "mailbox \"a@example.com\": quota \"lots\": use a size such as 1G or 500M");

  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(EncodeYAML(*plain).find("quota"), std::string::npos);

  auto set = ParseYAML(std::string(kBase) + "    quota: 1G\n");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Mailboxes.at(0).Quota, "1G");
  const std::string text = EncodeYAML(*set);
  // A value opening with a digit is quoted, as every such string is.
  EXPECT_NE(text.find("    keep_local_copy: false\n    quota: \"1G\"\n"), std::string::npos)
      << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeYAML(*back), text);
  EXPECT_TRUE(CompileTest(*back).has_value());
}

}  // namespace
}  // namespace postern::config
