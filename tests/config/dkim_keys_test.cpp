// The optional DKIM block of a domain: absent, a file saves as it was; one
// key reads and writes as a mapping, several as a list; the rules refuse
// what could never sign; and the look-ups signing makes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "testenv.h"

namespace postern::config {
namespace {

// Follows a domain's dkim block from YAML text through ParseYAML, EncodeYAML and CompileTest,
// checking what each step keeps, refuses or derives. The fixture's tests append their blocks to
// kBase, which ends inside the example.org entry, so a block indented by four spaces belongs to
// that domain. Compiling wants the file of an active or pending key to exist, hence the key file
// the fixture creates. The selector test at the end calls IsDKIMSelector directly and needs no
// fixture.
constexpr const char* kBase =
    "server:\n  hostname: mx.example.org\n"
    "domains:\n  - name: example.org\n    local_delivery: true\n";

// Gives each test a fresh directory with an empty key file in it. Empty is enough: the accepted
// cases below compile with it.
class DKIMKeys : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and is
    // copied to dir_ only afterwards.
    char tmpl[] = "/tmp/postern-dkim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keyFile_ = dir_ + "/k.key";
    std::FILE* f = std::fopen(keyFile_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The file goes first, because rmdir removes only an empty directory.
  void TearDown() override {
    ::unlink(keyFile_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, keyFile_;
  testing::ScopedEnv env_;
};

TEST_F(DKIMKeys, WrittenBackInTheFormRead) {
  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(EncodeYAML(*plain).find("dkim"), std::string::npos);

  const std::string one = std::string(kBase) +
                          "    dkim:\n      selector: \"202501\"\n      key_file: " + keyFile_ + "\n";
  auto single = ParseYAML(one);
  ASSERT_TRUE(single) << single.error().Message();
  ASSERT_EQ(single->Domains[0].DKIM.size(), 1u);
  EXPECT_EQ(single->Domains[0].DKIM[0].Selector, "202501");
  const std::string text = EncodeYAML(*single);
  // Starting the match at local_delivery pins the block's place as well as its mapping form. The
  // selector stays quoted, so its digits read back as a string.
  EXPECT_NE(text.find("    local_delivery: true\n    dkim:\n      selector: \"202501\"\n"
                      "      key_file: " + keyFile_ + "\n"),
            std::string::npos)
      << text;

  // A second key makes the encoder switch from the mapping to the list form. /x/e.key need not
  // exist, as this document is encoded and parsed but not compiled.
  single->Domains[0].DKIM.push_back({"202502e", "/x/e.key", "ed25519", false});
  single->Domains[0].DKIM[0].Retired = true;
  const std::string listed = EncodeYAML(*single);
  // Only what is set gets written: the first key has no algorithm line and the second no retired
  // line.
  EXPECT_NE(listed.find("    dkim:\n      - selector: \"202501\"\n        key_file: " + keyFile_ +
                        "\n        retired: true\n      - selector: \"202502e\"\n"
                        "        key_file: /x/e.key\n        algorithm: ed25519\n"),
            std::string::npos)
      << listed;
  auto back = ParseYAML(listed);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Domains[0].DKIM, single->Domains[0].DKIM);
  EXPECT_EQ(EncodeYAML(*back), listed);

  // A key the block does not know is named where it stands, in either form.
  std::vector<UnknownKey> unknown;
  // The text in `one` ends inside the first dkim mapping, so a line indented by six spaces adds a
  // key to it. Unknown keys do not fail the parse; they are collected in `unknown`, with an index
  // in the path only for the list form.
  auto typo = ParseYAML(one + "      slector: x\n  - name: b.test\n    dkim:\n"
                              "      - selector: s\n        key_fil: /k\n", &unknown);
  ASSERT_TRUE(typo) << typo.error().Message();
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].Path, "domains[0].dkim.slector");
  EXPECT_EQ(unknown[1].Path, "domains[1].dkim[0].key_fil");
}

TEST_F(DKIMKeys, RulesRefuseWhatCouldNotSign) {
  // `block` is what follows the "dkim:" line, with KEY standing for the fixture's file; `error` is
  // a part of the expected message, not all of it.
  struct Case {
    std::string block, error;  // error empty: accepted
  } cases[] = {
      {"      selector: s1\n      key_file: KEY\n", ""},
      {"      - selector: r\n        key_file: KEY\n      - selector: e\n        key_file: KEY\n"
       "        algorithm: Ed25519\n",
       ""},
      {"      - selector: old\n        key_file: /gone.key\n        retired: true\n"
       "      - selector: new\n        key_file: KEY\n",
       ""},
      {"      key_file: KEY\n", "selector is required"},
      {"      selector: bad_selector\n      key_file: KEY\n", "is not a DNS name"},
      {"      selector: -x\n      key_file: KEY\n", "is not a DNS name"},
      {"      selector: s1\n", "key_file is required"},
      {"      selector: s1\n      key_file: /nonexistent.key\n", "/nonexistent.key"},
      {"      selector: s1\n      key_file: KEY\n      algorithm: dsa\n", "unknown algorithm"},
      {"      - selector: a\n        key_file: KEY\n      - selector: b\n        key_file: KEY\n",
       "more than one rsa key in use"},
      {"      - selector: a\n        key_file: KEY\n        retired: true\n"
       "      - selector: A\n        key_file: KEY\n",
       "duplicate selector"},
      {"      selector: [x]\n", "cannot use"},
      // A pending key waits beside the one of its kind that signs; its file
      // must be there for the day it is activated.
      {"      - selector: a\n        key_file: KEY\n      - selector: b\n        key_file: KEY\n"
       "        pending: true\n",
       ""},
      {"      - selector: a\n        key_file: KEY\n      - selector: b\n"
       "        key_file: /nonexistent.key\n        pending: true\n",
       "/nonexistent.key"},
      {"      selector: a\n      key_file: KEY\n      pending: true\n      retired: true\n",
       "either retired or pending"},
  };
  // Taken by value, since the placeholders are replaced in the case itself.
  for (auto c : cases) {
    // Searches again after each replacement, because a block can hold several placeholders, as the
    // one with selectors r and e does. The search is case-sensitive, so "key_file" is left alone.
    for (size_t at; (at = c.block.find("KEY")) != std::string::npos;) {
      c.block.replace(at, 3, keyFile_);
    }
    auto root = ParseYAML(std::string(kBase) + "    dkim:\n" + c.block);
    // Carries a parse error over into the compile result, so a case need not say which of the two
    // steps refuses it.
    base::Result<Config> cfg = root ? CompileTest(*root) : base::Result<Config>(std::unexpected(root.error()));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a config.
      EXPECT_TRUE(cfg) << c.block << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.block;
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos)
          << c.block << " gave " << cfg.error().Message();
    }
  }
}

TEST_F(DKIMKeys, SigningDomainOfAnAuthorOrTheHost) {
  // example.org gets a retired key ahead of an active one; quiet.test has only a retired key,
  // whose missing file must not stop the compile.
  auto root = ParseYAML(std::string(kBase) + "    dkim:\n      - selector: old\n        key_file: " +
                        keyFile_ + "\n        retired: true\n      - selector: new\n" +
                        "        key_file: " + keyFile_ + "\n" +
                        "  - name: quiet.test\n    local_delivery: true\n    dkim:\n"
                        "      selector: gone\n      key_file: /gone.key\n      retired: true\n");
  ASSERT_TRUE(root) << root.error().Message();
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->HasDKIM());
  const auto features = EnabledFeatures(*cfg);
  EXPECT_NE(std::find(features.begin(), features.end(), "dkim"), features.end());
  // Retired keys are listed too, in the order written, and the domain is matched without regard to
  // case.
  EXPECT_EQ(cfg->DKIMKeys("Example.ORG").size(), 2u);
  EXPECT_TRUE(cfg->DKIMKeys("other.test").empty());
  EXPECT_EQ(cfg->DKIMKeys("example.org")[1].Algorithm, "rsa");  // the default, spelled out
  EXPECT_EQ(cfg->DKIMSigningDomain("EXAMPLE.org"), "example.org");
  // Without the second argument only the domain itself matches. With it the parents are tried too:
  // a.b.example.org. loses its final dot and climbs to example.org.
  EXPECT_EQ(cfg->DKIMSigningDomain("mx.example.org"), "");
  EXPECT_EQ(cfg->DKIMSigningDomain("mx.example.org", true), "example.org");
  EXPECT_EQ(cfg->DKIMSigningDomain("a.b.example.org.", true), "example.org");
  // Retired keys sign nothing, and a top-level domain alone never signs.
  EXPECT_EQ(cfg->DKIMSigningDomain("quiet.test", true), "");
  EXPECT_EQ(cfg->DKIMSigningDomain("org", true), "");

  auto none = ParseYAML(kBase);
  ASSERT_TRUE(none);
  auto plain = CompileTest(*none);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasDKIM());
  for (const auto& feature : EnabledFeatures(*plain)) EXPECT_NE(feature, "dkim");
  EXPECT_EQ(plain->DKIMSigningDomain("example.org", true), "");
}

// A pending key compiles and is saved, yet counts for nothing in use: with no other key, HasDKIM
// is false and no signing domain is found.
TEST_F(DKIMKeys, APendingKeyAloneSignsNothing) {
  auto root = ParseYAML(std::string(kBase) + "    dkim:\n      selector: next\n      key_file: " +
                        keyFile_ + "\n      pending: true\n");
  ASSERT_TRUE(root) << root.error().Message();
  ASSERT_TRUE(root->Domains[0].DKIM[0].Pending);
  EXPECT_NE(EncodeYAML(*root).find("      pending: true\n"), std::string::npos);
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(cfg->HasDKIM());
  EXPECT_EQ(cfg->DKIMSigningDomain("example.org"), "");
}

TEST(DKIMSelector, DNSLabelsOnly) {
  for (const char* good : {"202501", "s1", "mail-2024", "a.b"}) {
    EXPECT_TRUE(IsDKIMSelector(good)) << good;
  }
  // 63 characters is the longest label DNS allows; the 64 tested below is the first length
  // refused.
  EXPECT_TRUE(IsDKIMSelector(std::string(63, 'x')));
  // Leading, trailing and doubled dots each leave an empty label, and a hyphen may not begin or
  // end one.
  for (const char* bad : {"", "-a", "a-", "a..b", ".a", "a.", "a_b", "a b", "ä"}) {
    EXPECT_FALSE(IsDKIMSelector(bad)) << bad;
  }
  EXPECT_FALSE(IsDKIMSelector(std::string(64, 'x')));
}

}  // namespace
}  // namespace postern::config
