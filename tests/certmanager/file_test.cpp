// File mode of the certificate manager: pairs that load or are refused,
// what the snapshot says about a leaf, and hot reload through the polling
// task seen by real handshakes on settings handed out before the change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.h"
#include "certkit.h"
#include "certmanager/manager.h"
#include "support/tempdir.h"

namespace postern::certmanager {
namespace {

using namespace std::chrono_literals;
using testkit::HandshakeCN;
using testkit::MakeCert;

// Polls cond for up to ten seconds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class FileMode : public ::testing::Test {
 protected:
  // Puts text in place with the modification time now + offset, in one
  // rename, so the polling task never sees the file with another time.
  std::string write(const std::string& name, const std::string& text, int offsetSeconds = 0) {
    const std::string staged = tmp_.Write(name + ".new", text);
    setMtime(staged, offsetSeconds);
    const std::string path = tmp_.path() + "/" + name;
    std::filesystem::rename(staged, path);
    return path;
  }
  // Offsets count from the test's start, not from each call: two writes
  // meant to carry one time must not fall on both sides of a second.
  void setMtime(const std::string& path, int offsetSeconds) const {
    const timespec times[2] = {{start_ + offsetSeconds, 0}, {start_ + offsetSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // Waits until m has looked at the files twice more, so that a change
  // written before the call has surely been seen by a look.
  static void twoMoreLooks(const Manager& m) {
    const uint64_t from = m.Polls();
    ASSERT_TRUE(eventually([&] { return m.Polls() >= from + 2; })) << "the polling stopped";
  }
  // The pair's time is the later of the two: the key goes first, a second
  // earlier, so a poll between the two writes that fails on a mismatched
  // pair is followed by one that sees the certificate's newer time.
  void writePair(const testkit::Made& pair, int offsetSeconds) {
    write("key.pem", pair.keyPEM, offsetSeconds - 1);
    write("cert.pem", pair.certPEM, offsetSeconds);
  }

  std::shared_ptr<Manager> newManager(bool reloadOnChange, base::Duration interval = 20ms) {
    Options opts;
    opts.FileCertFile = tmp_.path() + "/cert.pem";
    opts.FileKeyFile = tmp_.path() + "/key.pem";
    opts.FileReloadOnChange = reloadOnChange;
    opts.FilePollInterval = interval;
    auto m = New(log_.get(), opts);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m.value_or(nullptr);
  }

  int count(const std::string& event) const {
    const auto events = log_.Events();
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  const time_t start_ = time(nullptr);
  postern::testing::TempDir tmp_{"certmanager-file"};
  testkit::CapturedLog log_;
  boost::asio::io_context io_;
  base::Context ctx_{io_.get_executor()};
};

TEST_F(FileMode, ServesThePairFromTLS12UpWhateverTheServerName) {
  writePair(MakeCert("mx.example.test"), 0);
  Options opts;
  opts.Mode = "  FILE ";
  opts.FileCertFile = " " + tmp_.path() + "/cert.pem ";
  opts.FileKeyFile = tmp_.path() + "/key.pem";
  auto m = New(nullptr, opts);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Mode(), "file");
  auto tls = (*m)->TLSConfig();
  ASSERT_NE(tls, nullptr);
  EXPECT_NE(tls, (*m)->TLSConfig()) << "file mode hands out a new record per call";
  EXPECT_EQ(HandshakeCN(tls->native_handle()), "mx.example.test");
  EXPECT_EQ(HandshakeCN(tls->native_handle(), "other.example"), "mx.example.test");
  EXPECT_EQ(HandshakeCN(tls->native_handle(), "", TLS1_2_VERSION), "mx.example.test");
  EXPECT_EQ(HandshakeCN(tls->native_handle(), "", TLS1_1_VERSION), "");

  for (const auto interval : {base::Duration(0), base::Duration(-5s)}) {
    opts.FilePollInterval = interval;
    auto again = New(nullptr, opts);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->PollInterval(), 60s);
  }
}

TEST_F(FileMode, BrokenPairsFailAtNew) {
  const auto pair = MakeCert("mx.example.test");
  const auto other = MakeCert("mx.example.test");
  const std::string dir = tmp_.path();
  const std::string cert = write("cert.pem", pair.certPEM);
  const std::string key = write("key.pem", pair.keyPEM);
  const std::string otherKey = write("other.pem", other.keyPEM);
  const std::string junk = write("junk.pem", "not a pem file\n");
  // A good leaf followed by half of a second certificate.
  const std::string truncated =
      write("truncated.pem", pair.certPEM + other.certPEM.substr(0, other.certPEM.size() / 2));
  const std::string halfKey = write("halfkey.pem", pair.keyPEM.substr(0, pair.keyPEM.size() / 2));
  std::filesystem::create_directory(dir + "/adir");
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {dir + "/missing.pem", key, "open " + dir + "/missing.pem: no such file or directory"},
      {cert, dir + "/missing.pem", "open " + dir + "/missing.pem: no such file or directory"},
      {dir + "/adir", key, "read " + dir + "/adir: is a directory"},
      {junk, key, "tls: load certificate " + junk + ": "},
      {truncated, key, "tls: load certificate " + truncated + ": "},
      {cert, junk, "tls: load private key " + junk + ": "},
      {cert, halfKey, "tls: load private key " + halfKey + ": "},
      {key, cert, "tls: load certificate " + key + ": "},  // swapped
      {cert, otherKey, "tls: private key " + otherKey + " does not match certificate " + cert},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.FileCertFile = c.cert;
    opts.FileKeyFile = c.key;
    auto m = New(nullptr, opts);
    ASSERT_FALSE(m.has_value()) << c.cert << " " << c.key;
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
  }
}

TEST_F(FileMode, SnapshotDescribesTheLeaf) {
  testkit::Shape shape;
  shape.subject = {{"C", "DE"}, {"O", "Example, Inc."}, {"CN", "mx.example.test"}};
  shape.rawSAN = "email:postmaster@example.test,DNS:mx.example.test,DNS:smtp.example.test";
  shape.notBeforeOffset = -3600;
  shape.notAfterOffset = 10 * 86400;
  writePair(MakeCert(shape), 0);
  const auto before = base::Time::Now();
  auto m = newManager(false);
  ASSERT_TRUE(m);
  const Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Mode, "file");
  EXPECT_EQ(s.Subject, "CN=mx.example.test,O=Example\\, Inc.,C=DE");
  EXPECT_EQ(s.SANs, (std::vector<std::string>{"mx.example.test", "smtp.example.test",
                                              "postmaster@example.test"}));
  EXPECT_NEAR(static_cast<double>(s.NotBefore.unix_seconds), before.unix_seconds - 3600, 5);
  EXPECT_NEAR(static_cast<double>(s.NotAfter.unix_seconds), before.unix_seconds + 10 * 86400, 5);
  EXPECT_NEAR(std::chrono::duration<double>(s.Remaining).count(), 10 * 86400, 5);
  EXPECT_GE(s.LastReload, before);
  EXPECT_EQ(s.LastReloadErr, "");
  EXPECT_EQ(s.LastACMEInfo, "");
  EXPECT_EQ(s.Challenge, "");
  EXPECT_EQ(s.DirectoryURL, "");

  // An expired certificate still loads; its remaining time is negative.
  shape.notBeforeOffset = -2 * 86400;
  shape.notAfterOffset = -86400;
  writePair(MakeCert(shape), 0);
  ASSERT_TRUE(m->Reload().has_value());
  EXPECT_NEAR(std::chrono::duration<double>(m->Snapshot().Remaining).count(), -86400, 5);
}

TEST_F(FileMode, HotReloadReachesSettingsHandedOutBefore) {
  writePair(MakeCert("old.example.test"), -100);
  auto m = newManager(true);
  ASSERT_TRUE(m);
  auto tls = m->TLSConfig();
  ASSERT_TRUE(m->Start(ctx_).has_value());
  EXPECT_EQ(HandshakeCN(tls->native_handle()), "old.example.test");
  const auto firstLoad = m->Snapshot().LastReload;

  // The new certificate lands with the old time; only the key is newer.
  const auto next = MakeCert("new.example.test");
  write("cert.pem", next.certPEM, -100);
  write("key.pem", next.keyPEM, 10);
  EXPECT_TRUE(eventually([&] { return HandshakeCN(tls->native_handle()) == "new.example.test"; }));
  // The new pair serves a handshake a moment before the reload's line is
  // written: wait for the line, then there must be exactly one.
  EXPECT_TRUE(eventually([&] { return count("cert_reload_ok") >= 1; }));
  EXPECT_GT(m->Snapshot().LastReload, firstLoad);
  EXPECT_EQ(count("cert_reload_ok"), 1);
  m->Stop();
}

TEST_F(FileMode, FailedHotReloadKeepsTheOldPairAndRetriesOnlyAfterANewerTime) {
  writePair(MakeCert("old.example.test"), -100);
  auto m = newManager(true);
  ASSERT_TRUE(m);
  auto tls = m->TLSConfig();
  ASSERT_TRUE(m->Start(ctx_).has_value());

  // A key that belongs to another certificate.
  write("key.pem", MakeCert("stranger.example.test").keyPEM, 10);
  ASSERT_TRUE(eventually([&] { return count("cert_hot_reload_failed") == 1; }));
  const auto events = log_.Events();
  const auto failed = std::find(events.begin(), events.end(), "cert_reload_failed");
  const auto hot = std::find(events.begin(), events.end(), "cert_hot_reload_failed");
  EXPECT_LT(failed, hot);
  EXPECT_EQ(HandshakeCN(tls->native_handle()), "old.example.test");
  EXPECT_NE(m->Snapshot().LastReloadErr.find("does not match certificate"), std::string::npos);
  EXPECT_EQ(m->Snapshot().Subject, "CN=old.example.test");

  // A good pair that is not newer than the failed one is not read; nor is
  // one whose time moved backwards.
  writePair(MakeCert("fixed.example.test"), 10);
  twoMoreLooks(*m);
  writePair(MakeCert("fixed.example.test"), -50);
  twoMoreLooks(*m);
  EXPECT_EQ(count("cert_reload_failed"), 1);
  EXPECT_EQ(count("cert_reload_ok"), 0);
  EXPECT_EQ(HandshakeCN(tls->native_handle()), "old.example.test");

  // Touching a file again retries.
  setMtime(tmp_.path() + "/cert.pem", 20);
  EXPECT_TRUE(
      eventually([&] { return HandshakeCN(tls->native_handle()) == "fixed.example.test"; }));
  EXPECT_EQ(m->Snapshot().LastReloadErr, "");
  m->Stop();
}

TEST_F(FileMode, PollingStartsFromZeroWhenAFileIsMissing) {
  writePair(MakeCert("old.example.test"), -100);
  auto m = newManager(true);
  ASSERT_TRUE(m);
  std::filesystem::remove(tmp_.path() + "/key.pem");
  ASSERT_TRUE(m->Start(ctx_).has_value());
  EXPECT_TRUE(eventually([&] { return count("cert_poll_stat") >= 2; }));
  // Even an old time is after the zero time. (Later than the certificate
  // still in place, which a look between the two writes may try with the
  // new key and refuse.)
  writePair(MakeCert("back.example.test"), -90);
  EXPECT_TRUE(eventually([&] { return m->Snapshot().Subject == "CN=back.example.test"; }));
  m->Stop();
}

TEST_F(FileMode, PollingRunsOnlyWhileStartedAndAsked) {
  writePair(MakeCert("one.example.test"), -100);
  // A second manager on the same files, polling all along: once it has seen
  // a change and looked twice more, any polling manager would have seen it.
  base::Context witnessCtx{io_.get_executor()};
  auto witness = newManager(true);
  ASSERT_TRUE(witness);
  ASSERT_TRUE(witness->Start(witnessCtx).has_value());
  auto witnessSees = [&](const std::string& subject) {
    ASSERT_TRUE(eventually([&] { return witness->Snapshot().Subject == subject; })) << subject;
    twoMoreLooks(*witness);
  };

  auto m = newManager(false);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Start(ctx_).has_value());
  EXPECT_FALSE(m->Polling());
  writePair(MakeCert("two.example.test"), 10);
  witnessSees("CN=two.example.test");
  EXPECT_EQ(m->Snapshot().Subject, "CN=one.example.test") << "no polling without reload_on_change";
  ASSERT_TRUE(m->Reload(ctx_).has_value());
  EXPECT_EQ(m->Snapshot().Subject, "CN=two.example.test");
  m->Stop();

  auto polled = newManager(true);
  ASSERT_TRUE(polled);
  ASSERT_TRUE(polled->Start(ctx_).has_value());
  polled->Stop();
  EXPECT_FALSE(polled->Polling()) << "Stop waits for the polling task";
  writePair(MakeCert("three.example.test"), 20);
  witnessSees("CN=three.example.test");
  EXPECT_EQ(polled->Snapshot().Subject, "CN=two.example.test") << "polling after Stop";

  // Started again, it polls again (from the times it finds at start).
  ASSERT_TRUE(polled->Start(ctx_).has_value());
  ASSERT_TRUE(polled->Start(ctx_).has_value()) << "a second Start is harmless";
  writePair(MakeCert("four.example.test"), 30);
  EXPECT_TRUE(eventually([&] { return polled->Snapshot().Subject == "CN=four.example.test"; }));

  // Cancelling the context ends the polling task too.
  ctx_.Cancel();
  ASSERT_TRUE(eventually([&] { return !polled->Polling(); }));
  writePair(MakeCert("five.example.test"), 40);
  witnessSees("CN=five.example.test");
  EXPECT_EQ(polled->Snapshot().Subject, "CN=four.example.test");
  polled->Stop();
  witness->Stop();
}

}  // namespace
}  // namespace postern::certmanager
