// The relay_host and srs blocks and the report of unknown keys: absent
// blocks leave a saved file as it was, set ones survive a save; addresses,
// TLS modes and secret files are checked with texts that name the key and
// never the secret; and every key the schema does not know is named with
// its path and line, while every key it does know is asked for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/tempdir.h"
#include "testenv.h"

namespace postern::config {
namespace {

using testing::ScopedEnv;

constexpr const char* kBase =
    "server:\n  hostname: mx.example.com\n"
    "domains:\n  - name: example.com\n    local_delivery: true\n";

// Joins path and line, as in "server.bounce_notice:3", so that one vector comparison checks the
// names, the line numbers and the order of the report together.
std::vector<std::string> paths(const std::vector<UnknownKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.Path + ":" + std::to_string(k.Line));
  return out;
}

TEST(RelayKeys, AbsentBlocksAreNotWrittenAndSetOnesSurviveASave) {
  auto plain = ParseYAML(kBase);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(plain->RelayHost);
  EXPECT_FALSE(plain->SRS);
  // The text saved without either block is the baseline that the empty-valued blocks below must
  // reproduce byte for byte.
  const std::string bare = EncodeYAML(*plain);
  EXPECT_EQ(bare.find("relay_host"), std::string::npos);
  EXPECT_EQ(bare.find("srs"), std::string::npos);
  // A block written as an empty value counts as absent.
  auto empty = ParseYAML(std::string(kBase) + "relay_host:\nsrs: ~\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(EncodeYAML(*empty), bare);

  // The address is quoted because a YAML value that opens with a bracket would be read as a list.
  auto set = ParseYAML(std::string(kBase) +
                       "relay_host:\n  address: \"[192.0.2.7]:2525\"\n  tls_verify: false\n"
                       "srs:\n  domain: fwd.example.com\n  secret_file: /etc/postern/srs\n");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  const std::string text = EncodeYAML(*set);
  // The blocks were appended after domains but are written before it. The match runs without a gap
  // from relay_host to domains, so it also proves that keys not given, such as tls or username,
  // are not filled in on saving.
  EXPECT_NE(text.find("relay_host:\n  address: \"[192.0.2.7]:2525\"\n  tls_verify: false\n"
                      "srs:\n  domain: fwd.example.com\n  secret_file: /etc/postern/srs\n"
                      "domains:\n"),
            std::string::npos)
      << text;
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.has_value());
  // Encoding the reloaded document must give the same text again, so repeated saves cannot drift.
  EXPECT_EQ(EncodeYAML(*back), text);
}

// Opportunistic TLS checks no certificate unless told to: a self-signed
// smarthost must get TLS, not plain text after a failed check. What the
// file says is saved as it was: an absent tls_verify stays absent.
TEST(RelayKeys, TLSVerifyFollowsTheModeUnlessSetAndIsSavedAsGiven) {
  // Clears the MAILADMIN_* names first: an admin console switched on by the developer's
  // environment would make CompileTest refuse these documents for an unrelated reason.
  ScopedEnv env;
  struct Case {
    std::string keys;
    bool required, verify;
  };
  // With no tls key the mode is required. An absent tls_verify follows the mode, true for required
  // and false for may, and an explicit value wins over both. So "tls: MAY" alone gives false and
  // false, while adding "tls_verify: true" gives false and true.
  const Case cases[] = {
      {"", true, true},
      {"  tls: required\n", true, true},
      {"  tls: required\n  tls_verify: false\n", true, false},
      {"  tls: may\n", false, false},
      {"  tls: MAY\n", false, false},
      {"  tls: may\n  tls_verify: true\n", false, true},
      {"  tls: may\n  tls_verify: false\n", false, false},
  };
  for (const auto& c : cases) {
    // The keys in the table carry their own two-space indent, which is what places them inside
    // relay_host.
    const std::string block = "relay_host:\n  address: smtp.example.net\n" + c.keys;
    auto root = ParseYAML(std::string(kBase) + block);
    ASSERT_TRUE(root.has_value()) << c.keys << root.error().Message();
    auto cfg = CompileTest(*root);
    ASSERT_TRUE(cfg.has_value()) << c.keys << cfg.error().Message();
    ASSERT_TRUE(cfg->Relay);
    EXPECT_EQ(cfg->Relay->TLSRequired, c.required) << c.keys;
    EXPECT_EQ(cfg->Relay->TLSVerify, c.verify) << c.keys;
    const std::string saved = EncodeYAML(*root);
    // Compares presence in the saved text with presence in the input, not the value. For "tls:
    // may" the compiled record holds a verify of false, yet no tls_verify line may appear in the
    // file.
    EXPECT_EQ(saved.find("tls_verify") != std::string::npos,
              c.keys.find("tls_verify") != std::string::npos)
        << saved;
  }
}

TEST(RelayKeys, CompileReadsTheSecretsAndChecksEveryKey) {
  ScopedEnv env;
  postern::testing::TempDir dir;
  // The final newline is not part of the password but the space inside it is: the full document
  // below expects "s3cret pass".
  const std::string password = dir.Write("password", "s3cret pass\n");
  // Covers a file with Windows line ends and more than one line: the secret is the first line
  // without its carriage return, "srs-secret".
  const std::string secret = dir.Write("srs", "srs-secret\r\nsecond line ignored\n");
  // A lone newline leaves nothing once the line end is taken off, so this file must count as empty
  // and not as a secret of one character.
  const std::string blank = dir.Write("blank", "\n");
  struct Case {
    std::string blocks;
    // A fragment to be found in the message, not the whole text, since some messages end in
    // details that are not fixed here, such as the reason a file could not be read.
    std::string error;  // empty: compiles
  };
  // An IPv6 address needs brackets, as its colons would otherwise be mixed up with the port
  // separator, and brackets may hold nothing but an IP address. Port 0 is refused like a port that
  // is no number. Either half of the username and password_file pair alone is refused. The paths
  // stand unquoted in flow mappings, so a temporary path with a comma or brace would break the
  // parse.
  const Case cases[] = {
      {"relay_host: {address: smtp.example.net}", ""},
      {"relay_host: {address: \"[::1]:25\", tls: May}", ""},
      {"relay_host: {address: \"smtp.example.net:0\"}", "relay_host.address: invalid port"},
      {"relay_host: {address: \"smtp.example.net:x\"}", "relay_host.address: invalid port"},
      {"relay_host: {address: \"2001:db8::1\"}", "relay_host.address: write an IPv6 address"},
      {"relay_host: {address: \"[mx.example.net]\"}", "is not an IP address"},
      {"relay_host: {tls: may}", "relay_host.address is required"},
      {"relay_host: {address: a.test, tls: sometimes}", "relay_host.tls: unknown \"sometimes\""},
      {"relay_host: {address: a.test, username: u}", "go together"},
      {"relay_host: {address: a.test, password_file: " + password + "}", "go together"},
      {"relay_host: {address: a.test, username: u, password_file: " + dir.path() + "/none}",
       "relay_host.password_file: "},
      {"relay_host: {address: a.test, username: u, password_file: " + blank + "}",
       "relay_host.password_file: \"" + blank + "\" is empty"},
      {"srs: {domain: fwd.example.com}", "srs.secret_file is required"},
      {"srs: {secret_file: " + secret + "}", "srs.domain is required"},
      {"srs: {domain: \"a@b\", secret_file: " + secret + "}", "srs.domain: \"a@b\" is not"},
  };
  for (const auto& c : cases) {
    auto root = ParseYAML(std::string(kBase) + c.blocks + "\n");
    // The parse has to succeed for the refused rows too: these are well-formed documents, and the
    // errors must come from compiling them.
    ASSERT_TRUE(root.has_value()) << c.blocks << ": " << root.error().Message();
    auto cfg = CompileTest(*root);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(cfg.has_value()) << c.blocks << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.blocks;
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos)
          << c.blocks << ": " << cfg.error().Message();
    }
  }

  // Uses blanks around the address, no port and a domain in mixed case, to show what compiling
  // normalizes and which defaults it fills in.
  auto root = ParseYAML(std::string(kBase) + "relay_host:\n  address: \" [192.0.2.1] \"\n" +
                        "  tls: may\n  username: relay-user\n  password_file: " + password +
                        "\nsrs:\n  domain: Fwd.Example.COM\n  secret_file: " + secret + "\n");
  ASSERT_TRUE(root.has_value());
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->Relay);
  // Address is trimmed but keeps its brackets, Host loses them, and the port falls back to 587
  // because none was given.
  EXPECT_EQ(cfg->Relay->Address, "[192.0.2.1]");
  EXPECT_EQ(cfg->Relay->Host, "192.0.2.1");
  EXPECT_EQ(cfg->Relay->Port, 587);
  EXPECT_FALSE(cfg->Relay->TLSRequired);
  EXPECT_FALSE(cfg->Relay->TLSVerify);
  EXPECT_EQ(cfg->Relay->Username, "relay-user");
  EXPECT_EQ(cfg->Relay->Password, "s3cret pass");
  ASSERT_TRUE(cfg->SRS);
  // The domain is lower-cased on compiling.
  EXPECT_EQ(cfg->SRS->Domain, "fwd.example.com");
  EXPECT_EQ(cfg->SRS->Secret, "srs-secret");
  const auto features = EnabledFeatures(*cfg);
  // Comparing the whole vector fixes the order of the names and shows that nothing else counts as
  // enabled for this document.
  EXPECT_EQ(features, (std::vector<std::string>{"relay_host", "srs"}));
}

TEST(UnknownKeys, AreNamedWithTheirPathAndLine) {
  // The numbers at the right are the line numbers expected in the report. A line added or removed
  // here shifts those below it.
  const std::string doc =
      "server:\n"                      // 1
      "  hostname: mx.example.com\n"   // 2
      "  bounce_notice: true\n"        // 3
      "tls: {enabled: false, mod: file}\n"
      "relay_host:\n"                  // 5
      "  address: a.test\n"
      "  port: 25\n"                   // 7
      "domains:\n"
      "  - name: example.com\n"
      "    local_delivery: true\n"     // 10
      "mailboxes:\n"
      "  - address: a@example.com\n"
      "    local_inbox: true\n"
      "  - address: b@example.com\n"
      "    passwd: x\n"                // 15
      "    local_inbox: true\n"
      "domain:\n"                      // 17
      "  - name: typo.test\n";
  std::vector<UnknownKey> unknown;
  // Unknown keys go into the list and are no parse error.
  auto root = ParseYAML(doc, &unknown);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(paths(unknown), (std::vector<std::string>{"domain:17", "server.bounce_notice:3",
                                                       "tls.mod:4", "relay_host.port:7",
                                                       "mailboxes[1].passwd:15"}));
  // The document still loads: the known keys are read.
  EXPECT_EQ(root->Mailboxes.size(), 2u);
  EXPECT_EQ(root->RelayHost->Address, "a.test");
}

// Whatever the encoder writes for a document with every optional key set,
// the decoder asks for: a schema key can never be reported as unknown.
TEST(UnknownKeys, NoneInAFullyWrittenDocument) {
  // This record is encoded and parsed but never compiled, so it needs no host name, and paths such
  // as /k1 or /p need not exist.
  Root full;
  full.Server.MaxQueueLifetime = "1h";
  full.Server.SubmissionAuth = full.Server.TraceHeaders = full.Server.SMTPExtensions = true;
  full.Server.QueueAdmin = true;
  full.Server.OutboundTLS = "may";
  full.Server.BounceNotices = full.Server.Metrics = full.Server.DeliverAtOnce = true;
  full.Server.UnifiedLog = true;
  full.RelayHost = RelayHostYAML{"a.test", "may", false, "u", "/p"};
  full.SRS = SRSYAML{"fwd.test", "/s"};
  // Three domains give the encoder three DKIM shapes to write: none, a single key and a list of
  // two.
  full.Domains.resize(3);
  full.Domains[1].DKIM = {{"s1", "/k1", "", false}};  // one key: a mapping
  full.Domains[2].DKIM = {{"s1", "/k1", "rsa", true}, {"s2", "/k2", "ed25519", false}};
  full.Mailboxes.resize(2);
  // Any non-empty text makes the encoder write the key; that it is no bcrypt hash matters only to
  // validation, which does not run here.
  full.Mailboxes[1].PasswordHash = "set";
  full.Aliases.resize(2);
  std::vector<UnknownKey> unknown;
  auto back = ParseYAML(EncodeYAML(full), &unknown);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The first entry is looked up only when the check fails, that is, when the list has one.
  EXPECT_TRUE(unknown.empty()) << paths(unknown)[0];
}

TEST(UnknownKeys, LoadYAMLKeepsThemWithTheRecord) {
  ScopedEnv env;
  postern::testing::TempDir dir;
  const std::string path =
      dir.Write("server.yaml", std::string(kBase) + "    bounce_notices_typo: true\n");
  auto loaded = LoadYAML(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(paths((*loaded)->UnknownKeys()),
            (std::vector<std::string>{"domains[0].bounce_notices_typo:6"}));
}

}  // namespace
}  // namespace postern::config
