// The optional keys of authenticated submission, trace headers and the SMTP
// extensions: absent they change nothing a file says when saved; set they
// survive a save; a mailbox password_hash must be bcrypt; and the one
// hasher makes hashes the one checker accepts.
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/internal.h"
#include "testenv.h"

namespace postern::config {
namespace {

// Has the full bcrypt form of 60 characters. No test here checks a password against it, so only
// its form matters.
constexpr const char* kHash = "$2b$04$abcdefghijklmnopqrstuu5Q6Z2sp0PfsSJkq8DprjJPq1kcAgzJS";

constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n"
    "domains:\n  - name: example.com\n    local_delivery: true\n"
    "mailboxes:\n  - address: a@example.com\n    local_inbox: true\n";

TEST(SubmissionKeys, WrittenBackOnlyWhenSet) {
  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const std::string before = EncodeYAML(*plain);
  for (const char* key : {"submission_auth", "trace_headers", "smtp_extensions"}) {
    EXPECT_EQ(before.find(key), std::string::npos) << key;
  }
  // The admin section has a password_hash of its own; the mailbox none.
  EXPECT_EQ(before.find("password_hash", before.find("mailboxes:")), std::string::npos);

  // Set, each survives a save and a reload; false stays false.
  auto set = ParseYAML(std::string(kBase) + "    password_hash: " + kHash + "\nextra: ignored\n");
  // The unknown top-level key "extra" does not fail the parse, even though no list is passed to
  // collect it.
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  // These three are set on the record rather than in the text. The explicit false tells a key that
  // is set to false from one that is absent.
  set->Server.SubmissionAuth = true;
  set->Server.TraceHeaders = false;
  set->Server.SMTPExtensions = true;
  const std::string text = EncodeYAML(*set);
  // Fixes the place of the new keys, straight after dev_mode, and shows that a false value is
  // written out.
  EXPECT_NE(text.find("  dev_mode: false\n  submission_auth: true\n  trace_headers: false\n"
                      "  smtp_extensions: true\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    keep_local_copy: false\n    password_hash: "), std::string::npos);
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Server.SubmissionAuth, std::optional<bool>(true));
  // Compared as an optional: an absent key would differ from one set to false.
  EXPECT_EQ(back->Server.TraceHeaders, std::optional<bool>(false));
  EXPECT_EQ(EncodeYAML(*back), text);

  testing::ScopedEnv env;
  auto cfg = CompileTest(*back);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_TRUE(cfg->SubmissionAuth);
  EXPECT_FALSE(cfg->TraceHeaders);
  EXPECT_TRUE(cfg->SMTPExtensions);
  // The stored hash comes back unchanged, and an address with no mailbox gives an empty string,
  // not an error.
  EXPECT_EQ(cfg->MailboxPasswordHash("a@example.com"), kHash);
  EXPECT_EQ(cfg->MailboxPasswordHash("b@example.com"), "");
}

TEST(SubmissionKeys, ValidationRefusesWhatIsNoBcryptHashOrNoBoolean) {
  testing::ScopedEnv env;
  struct Case {
    std::string extra;
    const char* err;
  } cases[] = {
      {"    password_hash: \"  " + std::string(kHash).replace(2, 1, "y") + " \"\n", ""},
      {"    password_hash: hunter2\n",
       "mailbox \"a@example.com\": password_hash must be a bcrypt hash"},
      {"    password_hash: $1$abc$defghijklmnopqrstuvwxyz\n",
       "mailbox \"a@example.com\": password_hash must be a bcrypt hash"},
      {"    password_hash: $2b$99$abcdefghijklmnopqrstuu5Q6Z2sp0PfsSJkq8DprjJPq1kcAgzJS\n",
       "mailbox \"a@example.com\": password_hash must be a bcrypt hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto root = ParseYAML(std::string(kBase) + c.extra);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    auto cfg = CompileTest(*root);
    if (*c.err == '\0') {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      // The whole text is compared, which also proves that the refused value is not repeated in
      // the message.
      EXPECT_EQ(cfg.error().Message(), c.err);
    }
  }
  // A quoted "yes" is a string in YAML, not a boolean. The parser itself refuses it, so no compile
  // is needed.
  auto quoted = ParseYAML("server:\n  hostname: h\n  trace_headers: \"yes\"\n");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_NE(quoted.error().Message().find("server.trace_headers: cannot use \"yes\" as a boolean"),
            std::string::npos)
      << quoted.error().Message();
}

TEST(Passwords, HashAndCheckAgree) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  // New hashes use the $2b$ form with cost 10.
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(IsBcryptHash(*hash));
  EXPECT_TRUE(CheckBcrypt(*hash, "correct horse"));
  EXPECT_FALSE(CheckBcrypt(*hash, "correct horsE"));
  // The length of 15 keeps the zero byte and the x behind the 13 letters. Code that stopped at the
  // zero byte would see the right password and accept it.
  EXPECT_FALSE(CheckBcrypt(*hash, std::string("correct horse\0x", 15)));
  // An empty hash matches nothing, not even an empty password, and a stored value that is no hash
  // is not compared as plain text.
  EXPECT_FALSE(CheckBcrypt("", ""));
  EXPECT_FALSE(CheckBcrypt("plain", "plain"));
  EXPECT_NE(*HashPassword("correct horse"), *hash);  // a fresh salt each time

  // Refused are the empty password, one of 73 bytes, because bcrypt uses no more than 72, and one
  // with a zero byte inside.
  for (const std::string& bad : {std::string(), std::string(73, 'x'), std::string("a\0b", 3)}) {
    auto refused = HashPassword(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrUnusablePassword)) << refused.error().Message();
  }
  // The boundary: 72 bytes are still accepted.
  EXPECT_TRUE(HashPassword(std::string(72, 'x')).has_value());
}

}  // namespace
}  // namespace postern::config
