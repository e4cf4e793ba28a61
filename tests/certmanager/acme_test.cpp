// ACME mode: what building a manager checks and shows, and the source's
// background issuance against the in-process authority: certificates per
// host name served by server name (the first name without one), the cache
// written with private modes and reused without a new order, and an
// authority that cannot be reached retried with growing back-off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "certkit.h"
#include "certmanager/acme.h"
#include "certmanager/challenge.h"
#include "certmanager/manager.h"
#include "certmanager/runner.h"
#include "fakeca.h"
#include "support/tempdir.h"
#include "web/raw_client.h"

namespace postern::certmanager {
namespace {

using namespace std::chrono_literals;
using testkit::HandshakeCN;

// Polls for about ten seconds, plus whatever cond itself takes, and returns as soon as it holds.
// cond can run many times, so it must bear repeating. The last call covers a change during the
// final sleep.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. st starts
// zeroed, so a path that cannot be read gives 0, which none of the expected modes equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts over the whole life of the log. Rigs that share one log add to the same totals.
int count(const testkit::CapturedLog& log, const std::string& event) {
  const auto events = log.Events();
  return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// Untidy on purpose: padded and capitalised values, a trailing dot, an empty name and a duplicate.
// The four domains must come out as mx.example.test and smtp.example.test, in that order. Port 0
// lets the system choose.
Options acmeOptions(const std::string& store) {
  Options opts;
  opts.Mode = " LetsEncrypt ";
  opts.ACMEEmail = " hostmaster@example.test ";
  opts.ACMEDirectoryURL = std::string(testkit::FakeCA::kBase) + "/dir";
  opts.ACMECertStore = store;
  opts.ACMEDomains = {" MX.example.test. ", "", "smtp.example.test", "mx.example.test"};
  opts.ACMEHTTPListen = " 127.0.0.1:0 ";
  return opts;
}

TEST(ACMEMode, BuildingChecksNamesAndStoreAndTouchesNothingElse) {
  postern::testing::TempDir tmp("certmanager-acme");
  // None of the three levels exists yet, so New has to create them all.
  const std::string store = tmp.path() + "/a/b/store";
  auto m = New(nullptr, acmeOptions(store));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Mode(), "letsencrypt");
  EXPECT_EQ(modeOf(store), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(store)) << "no account key or cache before Start";
  EXPECT_EQ((*m)->TLSConfig(), (*m)->TLSConfig()) << "one settings record";
  EXPECT_EQ((*m)->ACMEHTTPListen(), "127.0.0.1:0");
  EXPECT_TRUE((*m)->ACMEChallenge());

  const Snapshot s = (*m)->Snapshot();
  EXPECT_EQ(s.Mode, "letsencrypt");
  EXPECT_EQ(s.Subject, "mx.example.test, smtp.example.test");
  EXPECT_EQ(s.SANs, (std::vector<std::string>{"mx.example.test", "smtp.example.test"}));
  // With no certificate issued, the dates and the remaining time stay at their zero values.
  EXPECT_TRUE(s.NotBefore.IsZero());
  EXPECT_TRUE(s.NotAfter.IsZero());
  EXPECT_EQ(s.Remaining, base::Duration::zero());
  EXPECT_TRUE(s.LastReload.IsZero());
  EXPECT_EQ(s.LastReloadErr, "");
  EXPECT_EQ(s.LastACMEInfo,
            "waiting for first successful ACME issuance (typically on first TLS handshake to a "
            "listed hostname)");
  EXPECT_EQ(s.Challenge, "http-01");
  EXPECT_FALSE(s.Staging);
  EXPECT_EQ(s.ACMHTTPListen, "127.0.0.1:0");
  EXPECT_EQ(s.DirectoryURL, "https://ca.test/dir");
  EXPECT_EQ(s.Email, "hostmaster@example.test");
  EXPECT_EQ(s.CertStore, store);

  // Reload changes nothing but the informational text.
  ASSERT_TRUE((*m)->Reload().has_value());
  const Snapshot after = (*m)->Snapshot();
  EXPECT_NE(after.LastACMEInfo, s.LastACMEInfo);
  EXPECT_EQ(after.SANs, s.SANs);
}

TEST(ACMEMode, DirectoryFollowsStagingThenTheURLThenProduction) {
  postern::testing::TempDir tmp("certmanager-acme");
  // The first case gives both staging and a URL, which shows that staging wins.
  struct Case {
    bool staging;
    std::string url, want;
  } cases[] = {
      {true, "https://ca.test/dir", kStagingDirectoryURL},
      {false, " https://ca.test/dir ", "https://ca.test/dir"},
      {false, "", kProductionDirectoryURL},
  };
  for (const auto& c : cases) {
    Options opts = acmeOptions(tmp.path());
    opts.ACMEStaging = c.staging;
    opts.ACMEDirectoryURL = c.url;
    auto m = New(nullptr, opts);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->Snapshot().DirectoryURL, c.want);
    EXPECT_EQ((*m)->Snapshot().Staging, c.staging);
  }
}

TEST(ACMEMode, RefusedOptions) {
  postern::testing::TempDir tmp("certmanager-acme");
  const std::string file = tmp.Write("plain-file", "x");
  // Invalid names are dropped rather than reported one by one; the error comes when none is left.
  // The last store lies under a regular file, so creating the folder must fail. Only the start of
  // the message is compared, which leaves the system's own wording open.
  struct Case {
    std::vector<std::string> domains;
    std::string store, want;
  } cases[] = {
      {{" ", "\t", ""}, tmp.path(), "acme: no valid hostnames in tls.domains"},
      {{"../../etc/passwd", "bad_name.test", "-x.test"},
       tmp.path(),
       "acme: no valid hostnames in tls.domains"},
      {{"mx.example.test"}, file + "/store", "acme: mkdir cert_store: mkdir " + file},
  };
  for (const auto& c : cases) {
    Options opts = acmeOptions(c.store);
    opts.ACMEDomains = c.domains;
    auto m = New(nullptr, opts);
    ASSERT_FALSE(m.has_value()) << c.want;
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
  }
}

// The acceptor closes on return, which leaves the number for the manager to bind. The listener
// test needs to know its port beforehand, so it cannot configure port 0.
uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// No connection gives nullopt instead of a test failure, so eventually can call this until the
// listener is up.
std::optional<postern::testing::RawResponse> ask(uint16_t port, const std::string& request) {
  postern::testing::RawClient c(port);
  if (!c.Connected() || !c.Send(request)) return std::nullopt;
  return c.Read();
}

TEST(ACMEMode, ChallengeListenerRedirectsRefusesAndFollowsStopAndStart) {
  postern::testing::TempDir tmp("certmanager-acme");
  testkit::CapturedLog log;
  boost::asio::io_context io;
  // This io_context is never run, so whatever the manager does in the background cannot depend on
  // it.
  base::Context ctx(io.get_executor());
  const uint16_t port = freePort();
  Options opts = acmeOptions(tmp.path());
  opts.ACMEHTTPListen = "127.0.0.1:" + std::to_string(port);
  // The real HTTPS client runs here too: give it nothing to find.
  opts.ACMEDirectoryURL = "https://127.0.0.1:9/dir";
  auto m = New(log.get(), opts);
  ASSERT_TRUE(m.has_value());
  const std::string get =
      "GET /inbox?page=2 HTTP/1.1\r\nHost: mx.example.test:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  // The second round shows that a stopped manager can start again on the same port.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE((*m)->Start(ctx).has_value());
    std::optional<postern::testing::RawResponse> r;
    // Each try sends a fresh request and leaves the answer in r for the checks below, so nothing
    // depends on the listener being ready when Start returns.
    ASSERT_TRUE(eventually([&] { return (r = ask(port, get)).has_value(); }));
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->Header("Location"), "https://mx.example.test/inbox?page=2");
    // A POST is answered with a refusal in plain text, not with a redirect.
    r = ask(port,
            "POST /inbox HTTP/1.1\r\nHost: mx.example.test\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nx=1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Use HTTPS\n");
    (*m)->Stop();
    EXPECT_FALSE(postern::testing::RawClient(port).Connected()) << "listening after Stop";
  }
  EXPECT_EQ(count(log, "acme_http01_listen"), 2);
  EXPECT_EQ(count(log, "acme_http01_error"), 0);

  // A port someone else holds: logged, and the manager carries on.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  // Start still succeeds with the port taken; the bind error shows only in the log, and possibly
  // later, hence the polling.
  ASSERT_TRUE((*m)->Start(ctx).has_value());
  EXPECT_TRUE(eventually([&] { return count(log, "acme_http01_error") == 1; }));
  for (const auto& line : log.Lines()) {
    if (line.find("acme_http01_error") == std::string::npos) continue;
    EXPECT_NE(line.find("address already in use"), std::string::npos) << line;
  }
  (*m)->Stop();
}

TEST(ACMEMode, AnAuthorityThatNeverAnswersHoldsUpNeitherHandshakesNorStop) {
  postern::testing::TempDir tmp("certmanager-acme");
  testkit::CapturedLog log;
  boost::asio::io_context io;
  base::Context ctx(io.get_executor());
  // Takes connections and says nothing.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Options opts = acmeOptions(tmp.path());
  opts.ACMEDirectoryURL = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  opts.ACMEHTTPListen = "127.0.0.1:0";
  auto m = New(log.get(), opts);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Start(ctx).has_value());
  // Must stay open until after Stop: closing it would end the client's wait and the authority
  // would no longer be silent.
  boost::asio::ip::tcp::socket held(io);
  silent.accept(held);  // the client's request is now in flight, unanswered
  // An empty name means the handshake gave no certificate. It has to fail right away here, not
  // wait for the authority.
  EXPECT_EQ(HandshakeCN((*m)->TLSConfig()->native_handle(), "mx.example.test"), "");
  (*m)->Stop();
  EXPECT_EQ(count(log, "acme_cert_obtained"), 0);
}

// A doer in front of the fake authority that can play dead.
class Switchable : public httpDoer {
 public:
  explicit Switchable(testkit::FakeCA& ca) : ca_(ca) {}
  boost::asio::awaitable<base::Result<httpResponse>> Do(httpRequest req) override {
    ++requests;
    // The wording matters: the back-off test looks for "connection refused" in the log.
    if (down) co_return base::Fail("connect: connection refused");
    co_return co_await ca_.Do(std::move(req));
  }
  // Atomic because the test changes it while the source's background work reads it.
  std::atomic<bool> down{false};
  std::atomic<int> requests{0};

 private:
  testkit::FakeCA& ca_;
};

// One source with its own fake authority; the source's challenge handler is
// what the authority validates against.
struct Rig {
  explicit Rig(const std::string& store, testkit::CapturedLog& log) : log(log) {
    auto built = acmeSource::New(acmeOptions(store));
    EXPECT_TRUE(built.has_value());
    src = *built;
    // The order is fixed: the authority needs the source's challenge handler, and the doer needs
    // the authority.
    ca = std::make_unique<testkit::FakeCA>(*src->Challenges());
    doer = std::make_unique<Switchable>(*ca);
    // The deleter does nothing because the rig owns the doer; the source only borrows it. Whatever
    // name the factory is asked for, it hands out this same doer.
    src->SetDoerFactory([d = doer.get()](const std::string&) {
      return base::Result<std::shared_ptr<httpDoer>>(
          std::shared_ptr<httpDoer>(d, [](httpDoer*) {}));
    });
    // The first two values are the first retry delay and its cap, short enough for the back-off
    // test to see 20, 40 and 80 ms.
    src->SetTiming({20ms, 80ms, 1h});
  }
  // Ends the background work before any member it uses is destroyed. Where a test has already shut
  // down to read the counters, this is a second call.
  ~Rig() { r.Shutdown(1000ms); }
  // Prepare comes first and must succeed: cached certificates are loaded by the time start
  // returns, so tests can check them without polling. Launch then hands the issuance to the
  // runner, which Run sets going.
  void start() {
    ASSERT_TRUE(src->Prepare(*log.get()).has_value());
    src->Launch(r, *log.get());
    r.Run();
  }
  // An empty cn asks for the opposite: that the handshake yields no certificate.
  bool serves(const std::string& sni, const std::string& cn) {
    return HandshakeCN(src->TLSConfig()->native_handle(), sni) == cn;
  }

  // Only a reference, so the log must outlive the rig.
  testkit::CapturedLog& log;
  std::shared_ptr<acmeSource> src;
  std::unique_ptr<testkit::FakeCA> ca;
  std::unique_ptr<Switchable> doer;
  runner r;
};

TEST(ACMESource, IssuesEveryNameServesBySNIAndReusesTheCache) {
  postern::testing::TempDir tmp("certmanager-acme");
  testkit::CapturedLog log;
  {
    Rig rig(tmp.path(), log);
    // Before any issuance a handshake fails at once instead of waiting.
    EXPECT_TRUE(rig.serves("mx.example.test", ""));
    rig.start();
    // One event per listed name.
    ASSERT_TRUE(eventually([&] { return count(log, "acme_cert_obtained") == 2; }))
        << ::testing::PrintToString(log.Events());
    EXPECT_TRUE(rig.serves("mx.example.test", "mx.example.test"));
    // The server name is matched without regard to case or a trailing dot.
    EXPECT_TRUE(rig.serves("SMTP.example.test.", "smtp.example.test"));
    EXPECT_TRUE(rig.serves("", "mx.example.test")) << "no server name: the first listed name";
    EXPECT_TRUE(rig.serves("other.example.test", "")) << "names off the list are refused";
    // Stopped first, so that no order is still under way while the counts are read. Two names mean
    // two orders, but they share one account.
    rig.r.Shutdown(1000ms);
    EXPECT_EQ(rig.ca->newOrders, 2);
    EXPECT_EQ(rig.ca->newAccounts, 1);
  }
  const std::string folder = tmp.path() + "/ca.test";
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const char* file : {"account.key", "mx.example.test.pem", "smtp.example.test.pem"}) {
    EXPECT_EQ(modeOf(folder + "/" + file), 0600u) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/mx.example.test.pem.tmp"));

  // A new source on the same store (as after a restart) serves the cached
  // certificates and orders nothing.
  {
    Rig again(tmp.path(), log);
    again.start();
    EXPECT_TRUE(again.serves("smtp.example.test", "smtp.example.test"));
    // The log is shared with the first rig, which began with an empty store, so both loads are
    // this rig's.
    EXPECT_EQ(count(log, "acme_cert_loaded"), 2);
    // Time for an unwanted order to happen; without the wait a count of zero would prove little.
    std::this_thread::sleep_for(200ms);
    again.r.Shutdown(1000ms);
    EXPECT_EQ(again.ca->newOrders, 0);
    EXPECT_EQ(again.ca->newAccounts, 0);
  }

  // A cache file cut short is reported and replaced by a new order; the
  // intact one is still used.
  const std::string smtp = folder + "/smtp.example.test.pem";
  // Read whole, then written back without its last 100 bytes. The braces around the stream close
  // the file before the third rig reads it.
  const std::string text = base::ReadFile(smtp).value();
  std::filesystem::remove(smtp);
  { std::ofstream(smtp) << text.substr(0, text.size() - 100); }
  Rig third(tmp.path(), log);
  third.start();
  EXPECT_EQ(count(log, "acme_cache_unusable"), 1);
  EXPECT_TRUE(third.serves("mx.example.test", "mx.example.test"));
  // Polled, unlike the name above: this certificate has to be ordered again, while the other comes
  // straight from the cache.
  ASSERT_TRUE(eventually([&] { return third.serves("smtp.example.test", "smtp.example.test"); }));
  third.r.Shutdown(1000ms);
  EXPECT_EQ(third.ca->newOrders, 1);
}

TEST(ACMESource, AnUnreachableAuthorityIsRetriedWithGrowingBackoff) {
  postern::testing::TempDir tmp("certmanager-acme");
  testkit::CapturedLog log;
  Rig rig(tmp.path(), log);
  // Set before start, so that the very first attempt already fails.
  rig.doer->down = true;
  rig.start();
  // Eight failures over two names are four each when they retry in step, as many as are compared
  // below.
  ASSERT_TRUE(eventually([&] { return count(log, "acme_cert_failed") >= 8; }));
  rig.doer->down = false;
  ASSERT_TRUE(eventually([&] { return count(log, "acme_cert_obtained") == 2; }));
  EXPECT_TRUE(rig.serves("mx.example.test", "mx.example.test"));

  // Per name: 20ms, 40ms, 80ms, then the cap.
  std::vector<std::string> retries;
  for (const auto& line : log.Lines()) {
    if (line.find("acme_cert_failed") == std::string::npos ||
        line.find("\"domain\":\"mx.example.test\"") == std::string::npos) {
      continue;
    }
    // 12 is the length of "retry_in":" with its quotes and colon, so at points to the first
    // character of the value, which runs to the next quote.
    const auto at = line.find("\"retry_in\":\"") + 12;
    retries.push_back(line.substr(at, line.find('"', at) - at));
  }
  // Guards the begin() + 4 below. Only the first four are compared, since more failures may come
  // before the authority is back.
  ASSERT_GE(retries.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(retries.begin(), retries.begin() + 4),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms"}));
  EXPECT_NE(log.Lines()[0].find("connection refused"), std::string::npos);
}

TEST(ACMESource, ACacheThatIsNotAFolderFailsStart) {
  postern::testing::TempDir tmp("certmanager-acme");
  testkit::CapturedLog log;
  Rig rig(tmp.path(), log);
  // The rig is built while the folder still exists, so it is Prepare, not New, that meets the file
  // put in its place.
  std::filesystem::remove_all(tmp.path());
  std::filesystem::create_directories(std::filesystem::path(tmp.path()).parent_path());
  { std::ofstream(tmp.path()) << "x"; }
  // Called directly because start() would report the expected failure as a test failure.
  auto st = rig.src->Prepare(*log.get());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("acme: cert_store: mkdir ")) << st.error().Message();
  // Puts a folder back, so that tmp ends with the kind of path it began with.
  std::filesystem::remove(tmp.path());
  std::filesystem::create_directory(tmp.path());
}

}  // namespace
}  // namespace postern::certmanager
