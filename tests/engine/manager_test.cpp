// The engine with real configuration files on disk: reload success and
// failure, what Status reports about them, the sender chosen per
// configuration, and that a failed reload leaves the old routing in force.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "dkim/key.h"
#include "engine/manager.h"
#include "outbound/dev.h"
#include "outbound/production.h"
#include "router/router.h"
#include "support/config_yaml.h"
#include "support/tempdir.h"
#include "support/testcert.h"

namespace postern::engine {
namespace {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_ + "/log.jsonl";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    ASSERT_GE(logFd_, 0);
    log_ = base::NewJSONLogger(logFd_);
  }
  void TearDown() override {
    ::close(logFd_);
  }

  // A valid configuration with one local domain and the given mailboxes.
  std::string yaml(const std::string& hostname, const std::string& mailboxes, bool dev = false) {
    std::string y = "server:\n  hostname: " + hostname + "\n  listen: 127.0.0.1:2999\n" +
                    "  queue_path: " + dir_ + "/queue\n  data_path: " + dir_ + "/data\n";
    if (dev) y += "  dev_mode: true\n";
    y += "domains:\n  - name: example.org\n    local_delivery: true\n";
    return y + postern::testing::LocalMailboxesYAML(mailboxes);
  }
  void writeConfig(const std::string& text) {
    std::ofstream(dir_ + "/server.yaml", std::ios::trunc) << text;
  }
  std::shared_ptr<config::Loaded> load() {
    auto ld = config::LoadYAML(dir_ + "/server.yaml");
    EXPECT_TRUE(ld.has_value()) << ld.error().Message();
    return ld ? *ld : nullptr;
  }
  std::shared_ptr<Manager> manager(std::shared_ptr<config::Loaded> ld, Preprocess hook = {}) {
    auto m = NewManager(std::move(ld), log_.get(), std::move(hook),
                        Runtime{&pool_, io_.get_executor(), &ctx_});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : nullptr;
  }
  std::string logText() {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  postern::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<base::Logger> log_;
  boost::asio::io_context io_;
  base::BlockingPool pool_{1};
  base::Context ctx_{io_.get_executor()};
};

TEST_F(EngineTest, NilLoadedRecordIsRefused) {
  auto m = NewManager(nullptr, log_.get(), {}, Runtime{&pool_, io_.get_executor(), &ctx_});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "engine: nil loaded config");
}

TEST_F(EngineTest, FreshManagerServesTheLoadedConfigurationAndNeverReloaded) {
  writeConfig(yaml("mx.example", "user@example.org,other@example.org"));
  auto ld = load();
  ASSERT_TRUE(ld);
  auto m = manager(ld);
  ASSERT_TRUE(m);
  const Snapshot snap = m->Snapshot();
  ASSERT_TRUE(snap.Config && snap.Router);
  EXPECT_EQ(snap.Config, ld->CurrentConfig());
  EXPECT_EQ(snap.Router, m->ActiveRouter());
  EXPECT_EQ(snap.TLS, nullptr);
  EXPECT_TRUE(snap.Router->RecipientKnown("user@example.org"));
  const Status st = m->Status();
  EXPECT_EQ(st.Hostname, "mx.example");
  EXPECT_EQ(st.DomainCount, 1);
  EXPECT_EQ(st.MailboxCount, 2);
  EXPECT_EQ(st.AliasCount, 0);
  EXPECT_TRUE(st.LastReloadAt.IsZero());
  EXPECT_FALSE(st.LastReloadSucceeded);
  EXPECT_EQ(st.LastReloadErr, "");
}

TEST_F(EngineTest, FailedReloadKeepsRoutingThenSuccessSwapsAndClearsTheError) {
  writeConfig(yaml("mx.example", "user@example.org"));
  auto ld = load();
  ASSERT_TRUE(ld);
  auto m = manager(ld);
  ASSERT_TRUE(m);
  const auto oldSnap = m->Snapshot();

  writeConfig("server:\n  hostname: \"\"\n");
  auto bad = m->Reload();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "server.hostname is required");
  Status st = m->Status();
  EXPECT_FALSE(st.LastReloadSucceeded);
  EXPECT_EQ(st.LastReloadErr, "server.hostname is required");
  EXPECT_FALSE(st.LastReloadAt.IsZero());
  EXPECT_EQ(m->ActiveConfig(), oldSnap.Config);
  EXPECT_EQ(m->ActiveRouter(), oldSnap.Router);
  EXPECT_EQ(ld->CurrentConfig(), oldSnap.Config);

  writeConfig(yaml("mx2.example", "user@example.org,new@example.org"));
  auto ok = m->Reload();
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  st = m->Status();
  EXPECT_TRUE(st.LastReloadSucceeded);
  EXPECT_EQ(st.LastReloadErr, "");
  EXPECT_EQ(st.Hostname, "mx2.example");
  EXPECT_EQ(st.MailboxCount, 2);
  const auto snap = m->Snapshot();
  EXPECT_TRUE(snap.Router->RecipientKnown("new@example.org"));
  EXPECT_EQ(snap.Config, ld->CurrentConfig());  // the shared record was updated
  EXPECT_EQ(ld->CurrentRoot()->Server.Hostname, "mx2.example");
  // What a reader took before the reload is still whole and unchanged.
  EXPECT_EQ(oldSnap.Config->Hostname, "mx.example");
  EXPECT_FALSE(oldSnap.Router->RecipientKnown("new@example.org"));
  EXPECT_NE(logText().find("\"msg\":\"engine_reload_ok\",\"hostname\":\"mx2.example\""),
            std::string::npos)
      << logText();
}

// A DKIM key that cannot be read fails the start and a reload (which then
// keeps the sender in force), and its error names domain and selector.
TEST_F(EngineTest, AnUnreadableDKIMKeyFailsStartAndReload) {
  const std::string keyFile = tmp_.Write("k.key", "not a key");
  std::string text = yaml("mx.example", "user@example.org");
  text.insert(text.find("mailboxes:"),
              "    dkim:\n      selector: s1\n      key_file: " + keyFile + "\n");
  writeConfig(text);
  auto broken = load();
  ASSERT_TRUE(broken);
  auto refused = NewManager(broken, log_.get(), {}, Runtime{&pool_, io_.get_executor(), &ctx_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("dkim: domain \"example.org\" selector \"s1\": ", 0),
            0u)
      << refused.error().Message();

  writeConfig(yaml("mx.example", "user@example.org"));
  auto m = manager(load());
  ASSERT_TRUE(m);
  const auto sender = m->ActiveSender();
  writeConfig(text);
  auto bad = m->Reload();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("selector \"s1\""), std::string::npos);
  EXPECT_EQ(m->ActiveSender(), sender);

  auto key = dkim::PrivateKey::Generate(dkim::Algorithm::Ed25519);
  ASSERT_TRUE(key);
  tmp_.Write("k.key", *key->PEM());
  writeConfig(std::string(text).insert(text.find("      key_file"), "      algorithm: ed25519\n"));
  auto ok = m->Reload();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(m->ActiveSender(), sender);
}

TEST_F(EngineTest, ReloadWithoutPathFailsWithoutTouchingStatus) {
  writeConfig(yaml("mx.example", "user@example.org"));
  auto disk = load();
  ASSERT_TRUE(disk);
  auto ld = std::make_shared<config::Loaded>("", disk->CurrentRoot(), disk->CurrentConfig());
  auto m = manager(ld);
  ASSERT_TRUE(m);
  auto r = m->Reload();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "engine: no config path");
  EXPECT_TRUE(m->Status().LastReloadAt.IsZero());
  EXPECT_EQ(m->Status().LastReloadErr, "");
}

TEST_F(EngineTest, HookErrorIsReturnedUnchangedAndRecorded) {
  writeConfig(yaml("mx.example", "user@example.org"));
  auto ld = load();
  ASSERT_TRUE(ld);
  const base::Error hookErr("hook says no");
  int calls = 0;
  auto m = manager(ld, [&](config::Loaded&) -> base::Status {
    ++calls;
    return base::Fail(hookErr);
  });
  ASSERT_TRUE(m);
  auto r = m->Reload();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(hookErr));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m->Status().LastReloadErr, "hook says no");
  EXPECT_FALSE(m->Status().LastReloadSucceeded);
}

TEST_F(EngineTest, SenderFollowsTheOutboundSwitchAcrossReloads) {
  writeConfig(yaml("mx.example", "user@example.org"));
  auto ld = load();
  ASSERT_TRUE(ld);
  auto m = manager(ld);
  ASSERT_TRUE(m);
  EXPECT_NE(dynamic_cast<const outbound::Production*>(m->ActiveSender().get()), nullptr);

  writeConfig(yaml("mx.example", "user@example.org", /*dev=*/true));
  ASSERT_TRUE(m->Reload().has_value());
  ASSERT_TRUE(m->ActiveConfig()->DisableRealOutbound);
  auto dev = std::dynamic_pointer_cast<const outbound::Dev>(m->ActiveSender());
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->DataPath, dir_ + "/data");

  writeConfig(yaml("mx.example", "user@example.org"));
  ASSERT_TRUE(m->Reload().has_value());
  EXPECT_NE(dynamic_cast<const outbound::Production*>(m->ActiveSender().get()), nullptr);
}

TEST_F(EngineTest, ReloadIntoTLSGivesNewConnectionsTheCertificate) {
  const auto pair = postern::testing::MakeSelfSigned();
  std::ofstream(dir_ + "/cert.pem") << pair.certPEM;
  std::ofstream(dir_ + "/key.pem") << pair.keyPEM;
  writeConfig(yaml("mx.example", "user@example.org"));
  auto ld = load();
  ASSERT_TRUE(ld);
  auto m = manager(ld);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Snapshot().TLS, nullptr);

  writeConfig(yaml("mx.example", "user@example.org") + "tls:\n  enabled: true\n  cert_file: " +
              dir_ + "/cert.pem\n  key_file: " + dir_ + "/key.pem\n");
  auto r = m->Reload();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Snapshot snap = m->Snapshot();
  ASSERT_NE(snap.TLS, nullptr);
  EXPECT_EQ(snap.TLS, snap.Config->InboundTLS);
  EXPECT_NE(snap.Config->CertManager, nullptr);

  writeConfig(yaml("mx.example", "user@example.org"));
  ASSERT_TRUE(m->Reload().has_value());
  EXPECT_EQ(m->Snapshot().TLS, nullptr);
  EXPECT_NE(snap.TLS, nullptr);  // a session holding the old snapshot keeps its settings
}


TEST_F(EngineTest, ReloadWhoseCertManagerCannotStartKeepsThePreviousOne) {
  // The running configuration: certificates from files, hot reloaded.
  auto writePair = [&](const std::string& cn, int offsetSeconds) {
    const auto pair = postern::testing::MakeSelfSigned(cn);
    std::ofstream(dir_ + "/cert.pem", std::ios::trunc) << pair.certPEM;
    std::ofstream(dir_ + "/key.pem", std::ios::trunc) << pair.keyPEM;
    const timespec t[2] = {{time(nullptr) + offsetSeconds, 0}, {time(nullptr) + offsetSeconds, 0}};
    ::utimensat(AT_FDCWD, (dir_ + "/cert.pem").c_str(), t, 0);
    ::utimensat(AT_FDCWD, (dir_ + "/key.pem").c_str(), t, 0);
  };
  writePair("old.example", -100);
  writeConfig(yaml("mx.old", "user@example.org") + "tls:\n  enabled: true\n  cert_file: " +
              dir_ + "/cert.pem\n  key_file: " + dir_ + "/key.pem\n  reload_on_change: true\n" +
              "  reload_poll_interval: 20ms\n");
  auto ld = load();
  ASSERT_TRUE(ld);
  auto m = manager(ld);
  ASSERT_TRUE(m);
  const auto before = m->ActiveConfig();
  ASSERT_TRUE(before->CertManager->Start(ctx_).has_value());

  // The next one's manager cannot start: the extra root it must trust is gone.
  const char* old = std::getenv("POSTERN_ACME_EXTRA_ROOT");
  const std::string saved = old ? old : "";
  ::setenv("POSTERN_ACME_EXTRA_ROOT", (dir_ + "/missing-root.pem").c_str(), 1);
  writeConfig(yaml("mx.new", "user@example.org") +
              "tls:\n  enabled: true\n  mode: letsencrypt\n  email: a@example.org\n" +
              "  domains: [mx.new]\n  cert_store: " + dir_ + "/acme\n" +
              "  acme_http_listen: 127.0.0.1:0\n");
  auto r = m->Reload();
  if (old) {
    ::setenv("POSTERN_ACME_EXTRA_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("POSTERN_ACME_EXTRA_ROOT");
  }
  ASSERT_FALSE(r.has_value());
  const std::string cause = "acme: POSTERN_ACME_EXTRA_ROOT: open " + dir_ +
                            "/missing-root.pem: no such file or directory";
  EXPECT_EQ(r.error().Message(), "engine: cert manager start after reload: " + cause);
  EXPECT_EQ(m->ActiveConfig(), before);
  EXPECT_EQ(ld->CurrentConfig(), before);
  EXPECT_EQ(m->Snapshot().TLS, before->InboundTLS);
  const Status st = m->Status();
  EXPECT_FALSE(st.LastReloadSucceeded);
  EXPECT_EQ(st.LastReloadErr, cause);

  // The previous manager runs again: it still follows its files.
  writePair("new.example", 10);
  bool followed = false;
  for (int i = 0; i < 500 && !followed; ++i) {
    followed = before->CertManager->Snapshot().Subject == "CN=new.example";
    if (!followed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(followed) << "the previous certificate manager was not started again";
  before->CertManager->Stop();
}

}  // namespace
}  // namespace postern::engine
