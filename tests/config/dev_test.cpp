// Development mode and the environment: the built-in configuration, the
// -dev overlay on a loaded file, the dev_mode block with demo seeding, the
// outbound switch, the MAILADMIN_* overrides, the development web view and
// the admin password check with real bcrypt hashes.
#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/internal.h"
#include "testenv.h"

namespace postern::config {
namespace {

using testing::ScopedEnv;

base::Result<Config> compileText(const std::string& text) {
  auto root = ParseYAML(text);
  if (!root) return std::unexpected(root.error());
  return CompileTest(*root);
}

std::shared_ptr<Loaded> loadedFrom(const std::string& text) {
  auto root = ParseYAML(text);
  EXPECT_TRUE(root.has_value());
  auto cfg = CompileTest(*root);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return std::make_shared<Loaded>("server.yaml", std::make_shared<const Root>(*root),
                                  std::make_shared<const Config>(*cfg));
}

TEST(DevDefaults, BuiltInConfigurationRunsLocallyWithTheFakeOutbox) {
  ScopedEnv env;
  auto ld = DevDefaults();
  ASSERT_TRUE(ld.has_value()) << ld.error().Message();
  EXPECT_EQ((*ld)->Path(), "");
  auto cfg = (*ld)->CurrentConfig();
  EXPECT_EQ(cfg->Hostname, "localhost");
  EXPECT_EQ(cfg->ListenAddr, ":2525");
  EXPECT_EQ(cfg->QueueDir, "./queue");
  EXPECT_EQ(cfg->DataPath, "./data");
  EXPECT_EQ(cfg->MaxMessageBytes, 1048576);
  EXPECT_EQ(cfg->DeliverConcurrency, 2);
  EXPECT_EQ(cfg->QMGRScanIntervalDuration(), std::chrono::seconds(2));
  EXPECT_TRUE(cfg->DevMode);
  EXPECT_TRUE(cfg->DisableRealOutbound);
  EXPECT_EQ(cfg->LocalDomains, (std::vector<std::string>{"localhost", "example.test"}));
  ASSERT_EQ(cfg->MailboxYAMLs().size(), 1u);
  EXPECT_EQ(cfg->MailboxYAMLs()[0].Address, "postmaster@localhost");
  EXPECT_TRUE(cfg->MailboxYAMLs()[0].KeepLocalCopy);
  EXPECT_FALSE(cfg->DevUI.has_value());
  EXPECT_FALSE(cfg->Admin.has_value());
  EXPECT_FALSE(cfg->CertManager);
}

TEST(DevOverlay, ListenAddressMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "127.0.0.1:2525"},          {":25", "127.0.0.1:2525"},
      {" [::]:25 ", "127.0.0.1:2525"}, {"0.0.0.0:25", "127.0.0.1:2525"},
      {"0.0.0.0:2526", "0.0.0.0:2526"}, {" [::]:26", "[::]:26"},
      {"MX.Example:25", "MX.Example:25"},
  };
  for (const auto& c : cases) EXPECT_EQ(devCLIListen(c.in), c.want) << c.in;
}

TEST(DevOverlay, LoadedFileRunsLocallyAndTheFileStaysAsWritten) {
  ScopedEnv env;
  auto ld = loadedFrom(
      "server: {hostname: mx.example.com, listen: \" [::]:25 \", submission_listen: \":587\","
      " queue_path: /var/spool/postern, data_path: /var/lib/postern}\n"
      "domains: [{name: example.com, local_delivery: true}]\n");
  ASSERT_TRUE(ApplyDevWithConfig(*ld).has_value());
  auto cfg = ld->CurrentConfig();
  EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:2525");
  EXPECT_EQ(cfg->SubmissionListenAddr, "");
  EXPECT_EQ(cfg->QueueDir, "./queue");
  EXPECT_EQ(cfg->DataPath, "./data");
  EXPECT_TRUE(cfg->DevMode);
  EXPECT_TRUE(cfg->DisableRealOutbound);
  EXPECT_TRUE(ld->CurrentRoot()->Server.DevMode);
  EXPECT_EQ(ld->Path(), "server.yaml");

  // A dev block listener still wins over the mapped address.
  auto with_block = loadedFrom(
      "server: {hostname: h, listen: \":25\"}\n"
      "dev_mode: {enabled: true, smtp_listen: \" 127.0.0.1:3025 \"}\n"
      "domains: [{name: example.com, local_delivery: true}]\n");
  ASSERT_TRUE(ApplyDevWithConfig(*with_block).has_value());
  EXPECT_EQ(with_block->CurrentConfig()->ListenAddr, "127.0.0.1:3025");
}

TEST(DevOverlay, FailureKeepsDocumentAndConfiguration) {
  ScopedEnv env;
  // Valid outside development mode; in it, the web view must be on loopback.
  auto ld = loadedFrom(
      "server: {hostname: h}\ndev_mode: {http_listen: \"localhost:8025\"}\n"
      "domains: [{name: example.com, local_delivery: true}]\n");
  auto root = ld->CurrentRoot();
  auto cfg = ld->CurrentConfig();
  auto st = ApplyDevWithConfig(*ld);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "dev_mode.http_listen must bind to loopback (127.0.0.1) when admin UI is disabled, got "
            "\"localhost:8025\"");
  EXPECT_EQ(ld->CurrentRoot(), root);
  EXPECT_EQ(ld->CurrentConfig(), cfg);
  EXPECT_FALSE(root->Server.DevMode);

  Loaded empty("", nullptr, nullptr);
  EXPECT_TRUE(ApplyDevWithConfig(empty).error().Is(ErrNilDocument));
}

TEST(DevBlock, SeedingAddsDemoDataOnceAndChangesTheDocument) {
  ScopedEnv env;
  auto root = ParseYAML(
      "server: {hostname: h}\n"
      "dev_mode: {seed_demo_data: true, demo_domains: [\" Shop.Test \", EXAMPLE.com]}\n"
      "domains: [{name: example.com, local_delivery: true}]\n");
  ASSERT_TRUE(root.has_value());
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_FALSE(cfg->DevMode);  // seeding alone does not switch development mode on
  EXPECT_EQ(cfg->LocalDomains,
            (std::vector<std::string>{"example.com", "demo.example", "shop.test"}));
  auto addresses = [&] {
    std::vector<std::string> out;
    for (const auto& mb : root->Mailboxes) out.push_back(mb.Address);
    return out;
  };
  const std::vector<std::string> want = {"demo@demo.example", "demo@shop.test", "demo@example.com"};
  EXPECT_EQ(addresses(), want);

  // A second compilation of the seeded document leaves the lists alone.
  ASSERT_TRUE(CompileTest(*root).has_value());
  EXPECT_EQ(addresses(), want);
  EXPECT_EQ(root->Domains.size(), 3u);

  // An empty demo domain adds only its mailbox, which validation refuses.
  auto bad = compileText("server: {hostname: h}\ndev_mode: {seed_demo_data: true, demo_domains: [\" \"]}\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "mailbox \"demo@\": domain \"\" is not listed under domains");
}

TEST(DevBlock, EnabledSetsDevModeAndListener) {
  ScopedEnv env;
  auto root = ParseYAML(
      "server: {hostname: h, listen: \":25\"}\ndev_mode: {enabled: true, smtp_listen: \" 127.0.0.1:2600\"}\n"
      "domains: [{name: example.com, local_delivery: true}]\n");
  ASSERT_TRUE(root.has_value());
  auto cfg = CompileTest(*root);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(root->Server.DevMode);
  EXPECT_EQ(root->Server.Listen, "127.0.0.1:2600");
  EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:2600");
}

TEST(RuntimeExtras, OutboundSwitchOrderOfStrength) {
  ScopedEnv env;
  struct Case {
    bool dev, disable, allow, want;
  } cases[] = {
      {false, false, false, false}, {true, false, false, true}, {false, true, false, true},
      {true, true, true, false},    {true, false, true, false}, {false, true, true, false},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string("server: {hostname: h, relay_allowed: true, dev_mode: ") +
                            (c.dev ? "true" : "false") + "}\ndev_mode: {disable_real_outbound: " +
                            (c.disable ? "true" : "false") +
                            ", allow_real_outbound: " + (c.allow ? "true" : "false") + "}\n";
    auto cfg = compileText(doc);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->DisableRealOutbound, c.want) << doc;
  }
}

TEST(RuntimeExtras, AdminSettingsWithEnvironmentOverrides) {
  const std::string doc =
      "server: {hostname: h, relay_allowed: true, dev_mode: true}\n"
      "dev_mode: {http_listen: \"127.0.0.1:8025\"}\n"
      "admin: {enabled: true, listen_http: \" 127.0.0.1:8080 \", username: \" root \","
      " base_hosts: [\" Admin.Example.COM \", \"  \", mx.example.com], password_hash: \" $2b$04$x \"}\n";
  {
    ScopedEnv env;
    auto cfg = compileText(doc);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_TRUE(cfg->Admin.has_value());
    EXPECT_EQ(cfg->Admin->ListenHTTP, "127.0.0.1:8080");
    EXPECT_EQ(cfg->Admin->ListenHTTPS, "");
    EXPECT_EQ(cfg->Admin->Username, "root");
    EXPECT_EQ(cfg->Admin->BaseHosts,
              (std::vector<std::string>{"admin.example.com", "mx.example.com"}));
    EXPECT_EQ(cfg->Admin->PasswordHash, "$2b$04$x");
    EXPECT_EQ(cfg->Admin->PlainSecret, "");
    EXPECT_FALSE(cfg->DevUI.has_value());  // the console wins over the web view
  }
  {
    ScopedEnv env;
    env.Set("MAILADMIN_HTTP_ADDR", " 127.0.0.1:9090 ");
    env.Set("MAILADMIN_USERNAME", "boss");
    env.Set("MAILADMIN_PASSWORD", "ignored while a hash is set");
    auto cfg = compileText(doc);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->Admin->ListenHTTP, "127.0.0.1:9090");
    EXPECT_EQ(cfg->Admin->Username, "boss");
    EXPECT_EQ(cfg->Admin->PlainSecret, "");
  }
  {
    ScopedEnv env;
    env.Set("MAILADMIN_ENABLED", "True");
    env.Set("MAILADMIN_USERNAME", "boss");
    env.Set("MAILADMIN_PASSWORD", " s3cret ");
    env.Set("MAILADMIN_HTTP_ADDR", "127.0.0.1:9090");
    auto cfg = compileText("server: {hostname: h, relay_allowed: true}\n");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_TRUE(cfg->Admin.has_value());
    EXPECT_EQ(cfg->Admin->PlainSecret, "s3cret");
    EXPECT_TRUE(cfg->Admin->CheckAdminPassword("s3cret"));
  }
}

TEST(RuntimeExtras, DevelopmentWebViewMustBeOnLoopback) {
  ScopedEnv env;
  auto view = [](const char* listen, bool dev) {
    return compileText(std::string("server: {hostname: h, relay_allowed: true, dev_mode: ") +
                       (dev ? "true" : "false") + "}\ndev_mode: {http_listen: \"" + listen + "\"}\n");
  };
  auto ok = view(" 127.0.0.1:8025 ", true);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->DevUI.has_value());
  EXPECT_EQ(ok->DevUI->Listen, "127.0.0.1:8025");

  auto outside_dev = view("0.0.0.0:8025", false);
  ASSERT_TRUE(outside_dev.has_value());
  EXPECT_FALSE(outside_dev->DevUI.has_value());

  auto bad = view("localhost:8025", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "dev_mode.http_listen must bind to loopback (127.0.0.1) when admin UI is disabled, got "
            "\"localhost:8025\"");
}

TEST(RuntimeExtras, LoopbackBindTable) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1:8025", true}, {"[::1]:8025", true},       {"127.0.0.1", true},
      {"[::1]", true},          {"localhost:8025", false},  {"127.0.0.2:8025", false},
      {":8025", false},         {"0.0.0.0:8025", false},    {"127.0.0.10:80", false},
      {"", false},              {" 127.0.0.1:80", false},   {"[::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackBind(c.addr), c.want) << c.addr;
}

std::string bcryptHash(const std::string& password, const char* prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), salt, &data);
  EXPECT_TRUE(out != nullptr && out[0] == '$');
  return out;
}

TEST(AdminPassword, BcryptHashes) {
  AdminSettings s;
  s.PasswordHash = bcryptHash("correct horse", "$2b$");
  s.PlainSecret = "plain";  // never looked at while a hash is set
  EXPECT_TRUE(s.CheckAdminPassword("correct horse"));
  for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse", "plain"}) {
    EXPECT_FALSE(s.CheckAdminPassword(wrong)) << wrong;
  }
  EXPECT_FALSE(s.CheckAdminPassword(std::string_view("correct horse\0x", 15)));

  // Published hashes made by other bcrypt implementations.
  struct Fixed {
    const char* hash;
    const char* password;
  } fixed[] = {
      {"$2y$07$BCryptRequires22Chrcte/VlQH0piJtjXl.0t1XkA8pw9dMXTpOq", "rasmuslerdorf"},
      {"$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a", "rasmuslerdorf"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
  };
  for (const auto& f : fixed) {
    AdminSettings h;
    h.PasswordHash = f.hash;
    EXPECT_TRUE(h.CheckAdminPassword(f.password)) << f.hash;
    EXPECT_FALSE(h.CheckAdminPassword(std::string(f.password) + "x")) << f.hash;
  }

  // Anything that is not a well-formed bcrypt hash refuses every password.
  for (const char* hash : {"password", "$2b$04$short", "$1$abc$def", "$6$salt$hash", "*0",
                           "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe"}) {
    AdminSettings bad;
    bad.PasswordHash = hash;
    EXPECT_FALSE(bad.CheckAdminPassword("password")) << hash;
    EXPECT_FALSE(bad.CheckAdminPassword("U*U")) << hash;
    EXPECT_FALSE(bad.CheckAdminPassword(hash)) << hash;
  }
}

TEST(AdminPassword, PlainSecret) {
  AdminSettings s;
  s.PlainSecret = "s3cret";
  EXPECT_TRUE(s.CheckAdminPassword("s3cret"));
  for (const char* wrong : {"", "s3cre", "s3cret!", "S3cret", "s3cres"}) {
    EXPECT_FALSE(s.CheckAdminPassword(wrong)) << wrong;
  }
  AdminSettings none;
  EXPECT_FALSE(none.CheckAdminPassword(""));
}

}  // namespace
}  // namespace postern::config
