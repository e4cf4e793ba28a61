// The compile pipeline: defaults, trimming, local domains, certificate
// attachment, loading from a file with its error prefixes, and the shared
// record's document and compiled record.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "certmanager/manager.h"
#include "config/config.h"
#include "support/tempdir.h"
#include "testenv.h"

namespace postern::config {
namespace {

using testing::ScopedEnv;
using testing::testdata;

Config compileText(const std::string& text) {
  auto root = ParseYAML(text);
  EXPECT_TRUE(root.has_value()) << root.error().Message();
  auto cfg = CompileTest(*root);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return cfg.value_or(Config{});
}

TEST(Compile, FillsDefaultsAndTrimsValues) {
  ScopedEnv env;
  const Config cfg = compileText(
      "server: {hostname: \" mx.example.com \", submission_listen: \" :587 \", "
      "max_message_size: -1, concurrency: 0, qmgr_scan_interval: \" 1m30s \"}\n"
      "domains: [{name: \" Example.COM \", local_delivery: true}, {name: other.test},"
      " {name: Third.Test, local_delivery: true}]\n"
      "mailboxes: [{address: a@example.com, local_inbox: true}]\n");
  EXPECT_EQ(cfg.Hostname, "mx.example.com");
  EXPECT_EQ(cfg.ListenAddr, ":25");
  EXPECT_EQ(cfg.SubmissionListenAddr, ":587");
  EXPECT_EQ(cfg.SMTPSListenAddr, "");
  EXPECT_EQ(cfg.QueueDir, "./queue");
  EXPECT_EQ(cfg.DataPath, "./data");
  EXPECT_EQ(cfg.MaxMessageBytes, 10485760);
  EXPECT_EQ(cfg.DeliverConcurrency, 4);
  EXPECT_EQ(cfg.QMGRScanInterval, "1m30s");
  EXPECT_EQ(cfg.QMGRScanIntervalDuration(), std::chrono::seconds(90));
  EXPECT_EQ(cfg.Retry.InitialSeconds, 60);
  EXPECT_EQ(cfg.Retry.MaxSeconds, 3600);
  EXPECT_EQ(cfg.Retry.Factor, 2.0);
  EXPECT_FALSE(cfg.DevMode);
  EXPECT_FALSE(cfg.DisableRealOutbound);
  EXPECT_EQ(cfg.LocalDomains, (std::vector<std::string>{"example.com", "third.test"}));
  EXPECT_EQ(cfg.DomainYAMLs().size(), 3u);
  EXPECT_EQ(cfg.MailboxYAMLs().size(), 1u);
  EXPECT_TRUE(cfg.AliasYAMLs().empty());
  EXPECT_FALSE(cfg.InboundTLS);
  EXPECT_FALSE(cfg.CertManager);
  EXPECT_FALSE(cfg.Admin.has_value());
  EXPECT_FALSE(cfg.DevUI.has_value());
}

TEST(Compile, ScanIntervalFallsBackToTwoSeconds) {
  ScopedEnv env;
  for (const char* interval : {"", "soon", "0s", "-5s"}) {
    const Config cfg = compileText(std::string("server: {hostname: h, relay_allowed: true, "
                                               "qmgr_scan_interval: \"") + interval + "\"}\n");
    EXPECT_EQ(cfg.QMGRScanIntervalDuration(), std::chrono::seconds(2)) << interval;
    EXPECT_EQ(cfg.QMGRScanInterval, interval);
  }
}

TEST(Compile, QueueLifetimeIsFiveDaysUnlessSet) {
  ScopedEnv env;
  struct Case {
    const char* yaml;  // the value, or nullptr for no key at all
    std::chrono::nanoseconds lifetime;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, std::chrono::hours(120), "120h"},
           {"\"\"", std::chrono::hours(120), "120h"},
           {"\" 36h30m \"", std::chrono::hours(36) + std::chrono::minutes(30), "36h30m"},
           {"1s", std::chrono::seconds(1), "1s"},
       }) {
    std::string server = "server: {hostname: h, relay_allowed: true";
    if (c.yaml != nullptr) server += std::string(", max_queue_lifetime: ") + c.yaml;
    const Config cfg = compileText(server + "}\n");
    EXPECT_EQ(cfg.MaxQueueLifetime, c.lifetime) << server;
    EXPECT_EQ(cfg.MaxQueueLifetimeText, c.text) << server;
  }
}

TEST(Compile, DeliveryKeysAreOffUnlessSet) {
  ScopedEnv env;
  struct Case {
    const char* keys;  // added to the server section
    OutboundTLSMode tls;
    bool tlsSet;
    bool notices;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", OutboundTLSMode::None, false, false},
           {", outbound_tls: \"\"", OutboundTLSMode::None, false, false},
           {", outbound_tls: none", OutboundTLSMode::None, true, false},
           {", outbound_tls: \" MAY \", bounce_notices: true", OutboundTLSMode::May, true, true},
           {", bounce_notices: false", OutboundTLSMode::None, false, false},
       }) {
    const std::string server =
        std::string("server: {hostname: h, relay_allowed: true") + c.keys + "}\n";
    const Config cfg = compileText(server);
    EXPECT_EQ(cfg.OutboundTLS, c.tls) << server;
    EXPECT_EQ(cfg.OutboundTLSSet, c.tlsSet) << server;
    EXPECT_EQ(cfg.BounceNotices, c.notices) << server;
  }
}

TEST(Compile, MailboxKeysKeepFlatFilesAndNoPasswdFileUnlessSet) {
  ScopedEnv env;
  struct Case {
    const char* keys;  // added to the server section
    MailboxFormat format;
    bool set;
    const char* passwd;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", MailboxFormat::EML, false, ""},
           {", mailbox_format: eml", MailboxFormat::EML, true, ""},
           {", mailbox_format: \" MailDir \", imap_passwd_file: \" /var/lib/p/imap \"",
            MailboxFormat::Maildir, true, "/var/lib/p/imap"},
       }) {
    const std::string server =
        std::string("server: {hostname: h, relay_allowed: true") + c.keys + "}\n";
    const Config cfg = compileText(server);
    EXPECT_EQ(cfg.MailboxStore, c.format) << server;
    EXPECT_EQ(cfg.MailboxFormatSet, c.set) << server;
    EXPECT_EQ(cfg.IMAPPasswdFile, c.passwd) << server;
  }
}

TEST(Compile, DevelopmentModeDefaultsAndNoTLS) {
  ScopedEnv env;
  const std::string tls = "tls: {enabled: true, cert_file: " + testdata("cert.pem") +
                          ", key_file: " + testdata("key.pem") + "}\n";
  for (const char* dev : {"server: {hostname: h, dev_mode: true}\n",
                          "server: {hostname: h}\ndev_mode: {enabled: true}\n"}) {
    const Config cfg = compileText(std::string(dev) + "domains: [{name: d.test, local_delivery: true}]\n" + tls);
    EXPECT_TRUE(cfg.DevMode);
    EXPECT_EQ(cfg.ListenAddr, ":2525");
    EXPECT_FALSE(cfg.InboundTLS);
    EXPECT_FALSE(cfg.CertManager);
    EXPECT_TRUE(cfg.DisableRealOutbound);
  }
}

TEST(Compile, TLSOutsideDevelopmentBuildsACertificateManager) {
  ScopedEnv env;
  const std::string base = "server: {hostname: h, relay_allowed: true}\n";
  const Config cfg = compileText(base + "tls: {enabled: true, mode: \" File \", cert_file: " +
                                 testdata("cert.pem") + ", key_file: " + testdata("key.pem") +
                                 ", reload_poll_interval: \" 30s \"}\n");
  ASSERT_TRUE(cfg.CertManager);
  // File mode hands out a fresh settings record per call; compilation keeps one.
  EXPECT_TRUE(cfg.InboundTLS);
  EXPECT_EQ(cfg.CertManager->Mode(), "file");
  EXPECT_EQ(cfg.CertManager->PollInterval(), std::chrono::seconds(30));
  EXPECT_EQ(cfg.CertManager->CertFile(), testdata("cert.pem"));

  // ACME mode builds a manager too, without starting anything.
  postern::testing::TempDir store("config-acme");
  const Config acme = compileText(
      base + "tls: {enabled: true, mode: \" LetsEncrypt \", email: a@b.test, domains: [mx.b.test], "
             "cert_store: " + store.path() + "/cache, acme_http_listen: \":80\"}\n");
  ASSERT_TRUE(acme.CertManager);
  EXPECT_EQ(acme.CertManager->Mode(), "letsencrypt");
  EXPECT_EQ(acme.InboundTLS, acme.CertManager->TLSConfig());
  EXPECT_EQ(acme.CertManager->Snapshot().SANs, std::vector<std::string>{"mx.b.test"});

  struct Case {
    std::string tls, want;
  } failures[] = {
      {"tls: {enabled: true, cert_file: " + testdata("cert.pem") + ", key_file: " +
           testdata("key.pem") + ", reload_poll_interval: often}\n",
       "tls.reload_poll_interval: "},
      // Exists, so validation passes, but is no key: the manager refuses it.
      {"tls: {enabled: true, cert_file: " + testdata("cert.pem") + ", key_file: " +
           testdata("cert.pem") + "}\n",
       "tls: load private key "},
      {"tls: {enabled: true, mode: letsencrypt, email: a@b.test, domains: [\" \"], "
       "cert_store: " + store.path() + ", acme_http_listen: \":80\"}\n",
       "acme: no valid hostnames in tls.domains"},
  };
  for (const auto& c : failures) {
    auto root = ParseYAML(base + c.tls);
    ASSERT_TRUE(root.has_value());
    auto got = CompileTest(*root);
    ASSERT_FALSE(got.has_value()) << c.tls;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  postern::testing::TempDir tmp_{"config-test"};
  const std::string& dir_ = tmp_.path();
  ScopedEnv env_;
};

TEST_F(ConfigFile, LoadYAMLKeepsThePathAndPrefixesItsErrors) {
  const std::string good = write("good.yaml",
                                 "server: {hostname: mx.example.com}\n"
                                 "domains: [{name: example.com, local_delivery: true}]\n");
  auto ld = LoadYAML(good);
  ASSERT_TRUE(ld.has_value()) << ld.error().Message();
  EXPECT_EQ((*ld)->Path(), good);
  EXPECT_EQ((*ld)->CurrentConfig()->Hostname, "mx.example.com");
  EXPECT_EQ((*ld)->CurrentRoot()->Domains.size(), 1u);

  auto missing = LoadYAML(dir_ + "/missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "read config: open " + dir_ + "/missing.yaml: no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  auto broken = LoadYAML(write("dup.yaml", "server: {}\nserver: {}\n"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("parse yaml: line 2: mapping key"))
      << broken.error().Message();

  auto empty = LoadYAML(write("empty.yaml", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "server.hostname is required");

  auto no_local = LoadYAML(write("nolocal.yaml", "server: {hostname: h}\n"));
  ASSERT_FALSE(no_local.has_value());
  EXPECT_EQ(no_local.error().Message(),
            "define at least one domain with local_delivery: true, or set server.relay_allowed");
}

// SetRoot moves the document ahead of the compiled record (an accepted edit
// not yet applied); Set swaps both; a reader keeps the snapshot it took.
TEST_F(ConfigFile, SetRootMovesTheDocumentAheadAndSetSwapsBoth) {
  auto ld = LoadYAML(write("c.yaml",
                           "server: {hostname: one.example.com}\n"
                           "domains: [{name: example.com, local_delivery: true}]\n"));
  ASSERT_TRUE(ld.has_value());
  Loaded& loaded = **ld;
  const Loaded::View before = loaded.Current();

  Root changed = *before.Root;
  changed.Server.Hostname = "two.example.com";
  loaded.SetRoot(std::make_shared<const Root>(changed));
  EXPECT_EQ(loaded.CurrentRoot()->Server.Hostname, "two.example.com");
  EXPECT_EQ(loaded.CurrentConfig(), before.Config) << "routing follows only on apply";

  auto compiled = CompileTest(changed);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Message();
  loaded.Set(std::make_shared<const Root>(changed),
             std::make_shared<const Config>(std::move(*compiled)));
  EXPECT_EQ(loaded.CurrentConfig()->Hostname, "two.example.com");
  EXPECT_EQ(before.Config->Hostname, "one.example.com");  // readers keep their snapshot
  EXPECT_EQ(before.Root->Server.Hostname, "one.example.com");
}

}  // namespace
}  // namespace postern::config
