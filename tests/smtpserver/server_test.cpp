// The SMTP server in-process on real loopback sockets: whole conversations,
// durable acceptance, reload reaching only new connections, the session cap,
// the line limit, STARTTLS and implicit TLS, and clients that misbehave or
// fall silent (with deadlines shortened for the test).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "client.h"
#include "config/config.h"
#include "engine/manager.h"
#include "queue/repository.h"
#include "smtpserver/protocol.h"
#include "smtpserver/server.h"
#include "support/config_yaml.h"
#include "support/tempdir.h"
#include "support/testcert.h"

namespace postern::smtpserver {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using postern::testing::Client;

const std::string kHello = "250-mx.example greets c\r\n250 SIZE 1000\r\n";

struct Options {
  std::string extraYAML;  // appended to the server section
  bool tls = false;       // InboundTLS from a self-signed certificate
  bool smtps = false;     // also the implicit-TLS listener
  Timeouts timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                    std::chrono::milliseconds(5000)};
  std::size_t maxSessions = 2000;
  int64_t maxMessageSize = 1000;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_ + "/log.jsonl";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    log_ = base::NewJSONLogger(logFd_);
    port_ = postern::testing::FreePort();
    smtpsPort_ = postern::testing::FreePort();
  }

  void TearDown() override {
    stop();
    ::close(logFd_);
  }

  std::string yaml(const std::string& mailboxes, const std::string& extra,
                   int64_t maxMessageSize = 1000) {
    std::string y = "server:\n  hostname: mx.example\n  listen: 127.0.0.1:" +
                    std::to_string(port_) + "\n  queue_path: " + dir_ + "/queue\n" +
                    "  data_path: " + dir_ + "/data\n  max_message_size: " +
                    std::to_string(maxMessageSize) + "\n" + extra +
                    "domains:\n  - name: example.org\n    local_delivery: true\n";
    return y + postern::testing::LocalMailboxesYAML(mailboxes);
  }

  void writeConfig(const std::string& text) {
    std::ofstream(dir_ + "/server.yaml", std::ios::trunc) << text;
  }

  void start(Options opts = {}) {
    writeConfig(yaml("user@example.org", opts.extraYAML, opts.maxMessageSize));
    auto ld = config::LoadYAML(dir_ + "/server.yaml");
    ASSERT_TRUE(ld.has_value()) << ld.error().Message();
    if (opts.tls || opts.smtps) {
      // TLS settings as a certificate manager would give them.
      auto cfg = std::make_shared<config::Config>(*(*ld)->CurrentConfig());
      cfg->InboundTLS = postern::testing::ServerContext(postern::testing::MakeSelfSigned());
      if (opts.smtps) cfg->SMTPSListenAddr = "127.0.0.1:" + std::to_string(smtpsPort_);
      loaded_ = std::make_shared<config::Loaded>(dir_ + "/server.yaml", (*ld)->CurrentRoot(), cfg);
    } else {
      loaded_ = *ld;
    }
    auto q = queue::NewRepository(dir_ + "/queue");
    ASSERT_TRUE(q.has_value());
    q_.emplace(std::move(*q));
    auto eng = engine::NewManager(loaded_, log_.get(), {},
                                  engine::Runtime{&pool_, io_.get_executor(), &ctx_});
    ASSERT_TRUE(eng.has_value()) << eng.error().Message();
    eng_ = *eng;
    server_.emplace(
        *eng_, *log_, *q_, pool_,
        smtpserver::Options{.Timeouts = opts.timeouts, .MaxSessions = opts.maxSessions});
    result_ = std::async(std::launch::async, [this] {
      std::optional<base::Status> out;
      asio::co_spawn(io_, server_->ListenAndServe(ctx_),
                     [&out](std::exception_ptr, base::Status st) { out = std::move(st); });
      io_.run();
      return out;
    });
    waitListening(port_);
    if (opts.smtps) waitListening(smtpsPort_);
  }

  void waitListening(unsigned short port) {
    for (int i = 0; i < 200; ++i) {
      if (Client(port).Connected()) return;
      if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "server not listening on " << port << "\n" << logText();
  }

  // Cancels the server and waits for its result. Sessions still open when
  // the listeners are gone are dropped with the io_context.
  std::optional<base::Status> stop() {
    if (!result_.valid()) return std::nullopt;
    ctx_.Cancel();
    for (int i = 0; i < 500 && server_->ActiveSessions() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_.stop();
    auto out = result_.get();
    io_.stop();
    return out;
  }

  std::unique_ptr<Client> connect(unsigned short port = 0) {
    auto c = std::make_unique<Client>(port == 0 ? port_ : port);
    EXPECT_TRUE(c->Connected());
    return c;
  }

  // A client that has read the greeting and said EHLO.
  std::unique_ptr<Client> greeted() {
    auto c = connect();
    EXPECT_EQ(c->Reply(), "220 mx.example ESMTP ready\r\n");
    EXPECT_EQ(c->Cmd("EHLO c"), kHello);
    return c;
  }

  std::string logText() {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(const std::string& fragment) { return logText().find(fragment) != std::string::npos; }
  // Waits for a log fragment written by the server thread.
  bool waitLogged(const std::string& fragment) {
    for (int i = 0; i < 500; ++i) {
      if (logged(fragment)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> incoming() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/queue/incoming")) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  postern::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string logPath_;
  int logFd_ = -1;
  unsigned short port_ = 0;
  unsigned short smtpsPort_ = 0;
  asio::io_context io_;
  std::unique_ptr<base::Logger> log_;
  base::BlockingPool pool_{2};
  base::Context ctx_{io_.get_executor()};
  std::shared_ptr<config::Loaded> loaded_;
  std::optional<queue::Repository> q_;
  std::shared_ptr<engine::Manager> eng_;
  std::optional<Server> server_;
  std::future<std::optional<base::Status>> result_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A content filter on loopback in a thread of its own: reads each request
// whole and answers with the reply it is given ("reset": a hard close).
class CannedFilter {
 public:
  CannedFilter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedFilter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short Port() const { return port_; }
  void Answer(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        const auto cl = in.find("Content-Length: ");
        if (want == std::string::npos && end != std::string::npos && cl < end) {
          want = end + 4 + std::stoul(in.substr(cl + 16));
        }
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        request_ = in;
        reply = reply_;
      }
      if (reply == "reset") {
        const ::linger hard{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_;
  std::string request_;
};

std::string filterReply(const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string filterYAML(unsigned short port, const std::string& more = "") {
  return "spam_filter:\n  rspamd_url: \"http://127.0.0.1:" + std::to_string(port) + "\"\n" +
         "  timeout: 2s\n" + more;
}

// The filter's verdict decides the reply after DATA; one that fails leaves
// the message to on_error (accept here). Either way nothing refused stays
// in the queue and the session goes on.
TEST_F(ServerTest, SpamFilterVerdictDecidesTheReplyAndTheSessionGoesOn) {
  CannedFilter filter;
  Options opts;
  opts.extraYAML = filterYAML(filter.Port());
  start(opts);
  const std::string json = "application/json";
  struct Case {
    const char* name;
    std::string reply;
    std::string want;    // the reply's start
    std::string stored;  // what goes before the message when queued
  };
  const Case cases[] = {
      {"reject", filterReply(json, R"({"action":"reject","messages":{"smtp_message":"No."}})"),
       "550 5.7.1 No.\r\n", ""},
      {"soft reject", filterReply(json, R"({"action":"soft reject"})"),
       "451 4.7.1 Try again later\r\n", ""},
      // Only a score band: deferring would meet the same score on every retry.
      {"greylist",
       filterReply(json, R"({"action":"greylist","score":5.4,"required_score":15,)"
                         R"("milter":{"add_headers":{"X-Filter":"seen"}}})"),
       "250 2.0.0 Queued as ", "X-Filter: seen\r\nX-Old: a\r\n"},
      {"add header",
       filterReply(json, R"({"action":"add header","score":6.5,"required_score":15,)"
                         R"("milter":{"add_headers":{"X-Filter":"seen"},)"
                         R"("remove_headers":{"X-Old":0}}})"),
       "250 2.0.0 Queued as ", "X-Spam: Yes\r\nX-Spam-Score: 6.50 / 15.00\r\nX-Filter: seen\r\n"},
      {"no action", filterReply(json, R"({"action":"no action"})"), "250 2.0.0 Queued as ", ""},
      {"bad JSON", filterReply(json, "{\"action\""), "250 2.0.0 Queued as ", ""},
      {"wrong content type", filterReply("text/html", "<html>"), "250 2.0.0 Queued as ", ""},
      {"reset", "reset", "250 2.0.0 Queued as ", ""},
  };
  auto c = greeted();
  for (const auto& tc : cases) {
    filter.Answer(tc.reply);
    EXPECT_EQ(c->Cmd("MAIL FROM:<s@x.example>"), "250 2.1.0 OK\r\n") << tc.name;
    EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n") << tc.name;
    EXPECT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
    c->Send("X-Old: a\r\nSubject: hi\r\n\r\nbody\r\n.\r\n");
    const std::string reply = c->Reply();
    ASSERT_EQ(reply.rfind(tc.want, 0), 0u) << tc.name << ": " << reply;
    EXPECT_NE(filter.LastRequest().find("\r\n\r\nX-Old: a\r\nSubject: hi\r\n\r\nbody\r\n"),
              std::string::npos)
        << tc.name;
    if (!reply.starts_with("250")) continue;
    const std::string id = reply.substr(20, reply.size() - 22);
    const std::string stored = readFile(dir_ + "/queue/incoming/" + id + ".eml");
    if (tc.stored.empty()) {
      EXPECT_EQ(stored, "X-Old: a\r\nSubject: hi\r\n\r\nbody\r\n") << tc.name;
    } else {
      EXPECT_EQ(stored, tc.stored + "Subject: hi\r\n\r\nbody\r\n") << tc.name;
    }
    ASSERT_TRUE(q_->Remove(q_->IncomingPath(), id).has_value());
  }
  EXPECT_TRUE(incoming().empty());
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK\r\n");
  EXPECT_TRUE(logged("\"msg\":\"spam_check\",\"queue_id\":\""));
  EXPECT_TRUE(logged("\"action\":\"reject\",\"score\":\"0.00\",\"ms\":"));
  // The failures' reason is logged once, however many there were.
  EXPECT_EQ(logText().find("\"msg\":\"spam_filter_error\""),
            logText().rfind("\"msg\":\"spam_filter_error\""));
  EXPECT_TRUE(logged("\"on_error\":\"accept\""));
}

TEST_F(ServerTest, SpamFilterFailureWithTempfailAsksForARetry) {
  CannedFilter filter;
  filter.Answer("reset");
  Options opts;
  opts.extraYAML = filterYAML(filter.Port(), "  on_error: tempfail\n");
  start(opts);
  auto c = greeted();
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x.example>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
  c->Send("Subject: hi\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "451 4.7.1 Try again later\r\n");
  EXPECT_TRUE(incoming().empty());
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x.example>"), "250 2.1.0 OK\r\n");
}

TEST_F(ServerTest, ConversationQueuesTheUnstuffedMessageBeforeAcknowledging) {
  start();
  EXPECT_TRUE(logged("\"msg\":\"smtpd_listening\",\"role\":\"mta\",\"addr\":\"127.0.0.1:" +
                     std::to_string(port_) + "\""));
  auto c = greeted();
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x.example> SIZE=100"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
  c->Send("Subject: hi\r\n\r\n..leading dot\r\nline\r\n.\r\n");
  const std::string reply = c->Reply();
  ASSERT_EQ(reply.rfind("250 2.0.0 Queued as ", 0), 0u) << reply;
  const std::string id = reply.substr(20, reply.size() - 22);
  // The reply came after the pair was complete on disk.
  EXPECT_EQ(incoming(), (std::vector<std::string>{id + ".eml", id + ".meta.json"}));
  EXPECT_EQ(readFile(dir_ + "/queue/incoming/" + id + ".eml"),
            "Subject: hi\r\n\r\n.leading dot\r\nline\r\n");
  EXPECT_TRUE(logged("\"msg\":\"message_accepted\",\"queue_id\":\"" + id +
                     "\",\"rcpt_count\":1,\"remote\":\"127.0.0.1:"));
  EXPECT_TRUE(logged("\",\"helo\":\"c\",\"sender\":\"s@x.example\",\"size\":35}"));
  // The transaction is over; a new one may start right away. Every
  // refusal is logged with the command it answered.
  EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "503 5.5.1 Bad sequence of commands\r\n");
  EXPECT_TRUE(logged("\"msg\":\"smtp_reply_refused\",\"remote\":\"127.0.0.1:"));
  EXPECT_TRUE(logged("\",\"cmd\":\"RCPT\",\"code\":503,\"enhanced_code\":\"5.5.1\","
                     "\"reply\":\"503 5.5.1 Bad sequence of commands\"}"));
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye\r\n");
  EXPECT_TRUE(c->ClosedByServer());
  EXPECT_TRUE(waitLogged("\"msg\":\"connection_close\""));
  EXPECT_TRUE(logged("\"msg\":\"smtp_command\",\"remote\":\"127.0.0.1:"));
  EXPECT_TRUE(logged("\"cmd\":\"MAIL\",\"arg\":\"FROM:<s@x.example> SIZE=100\""));
}

// A header folded over 3200 lines of "<" (3 MB) is queued with a record
// the queue manager can read: the picked value is cut to its recorded
// length instead of growing the record six bytes a character past 16 MiB.
TEST_F(ServerTest, HugeFoldedHeaderIsQueuedWithARecordTheQueueReads) {
  Options opts;
  opts.maxMessageSize = 4 << 20;
  start(opts);
  auto c = connect();
  ASSERT_EQ(c->Reply(), "220 mx.example ESMTP ready\r\n");
  EXPECT_EQ(c->Cmd("EHLO c"), "250-mx.example greets c\r\n250 SIZE 4194304\r\n");
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x.example>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
  std::string message = "From: a@x.example\r\nSubject:";
  for (int i = 0; i < 3200; ++i) message += " " + std::string(998, '<') + "\r\n";
  message += "\r\nbody\r\n";
  c->Send(message + ".\r\n");
  const std::string reply = c->Reply();
  ASSERT_EQ(reply.rfind("250 2.0.0 Queued as ", 0), 0u) << reply;
  const std::string id = reply.substr(20, reply.size() - 22);
  auto meta = q_->ReadMeta(q_->IncomingPath(), id);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(meta->ParsedHeaders.at("Subject"), std::string(998, '<'));
  EXPECT_EQ(meta->ParsedHeaders.at("From"), "a@x.example");
  EXPECT_LT(fs::file_size(dir_ + "/queue/incoming/" + id + ".meta.json"), 16u << 10);
  EXPECT_EQ(readFile(dir_ + "/queue/incoming/" + id + ".eml"), message) << "stored whole";
}

// Probing recipients: past the soft limit every refusal comes after the
// error pause, and the command after the hard limit gets 421 and the end.
TEST_F(ServerTest, RefusalsPastTheSoftLimitWaitAndTheHardLimitEndsTheSession) {
  Options opts;
  opts.timeouts.ErrorDelay = std::chrono::milliseconds(100);
  start(opts);
  auto c = greeted();
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x.example>"), "250 2.1.0 OK\r\n");
  for (std::size_t i = 0; i < kSoftErrorLimit; ++i) {
    ASSERT_EQ(c->Cmd("RCPT TO:<probe" + std::to_string(i) + "@example.org>"),
              "550 5.1.1 User unknown\r\n");
  }
  const auto paced = std::chrono::steady_clock::now();
  for (std::size_t i = kSoftErrorLimit; i < kHardErrorLimit; ++i) {
    ASSERT_EQ(c->Cmd("RCPT TO:<probe" + std::to_string(i) + "@example.org>"),
              "550 5.1.1 User unknown\r\n");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - paced,
            static_cast<int64_t>(kHardErrorLimit - kSoftErrorLimit) * opts.timeouts.ErrorDelay);
  EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "421 4.7.0 Too many errors\r\n");
  EXPECT_TRUE(c->EndedCleanly());
  EXPECT_TRUE(waitLogged("\"reply\":\"421 4.7.0 Too many errors\"}"));
}

// After a refused AUTH the client's next lines are its credentials in
// base64: a line that is no SMTP verb is logged by its length alone, in
// the command log and in the refusal log.
TEST_F(ServerTest, LinesThatAreNoCommandAreLoggedByLengthOnly) {
  start();
  auto c = greeted();
  EXPECT_EQ(c->Cmd("AUTH LOGIN"), "502 5.5.1 Command not recognized\r\n");
  EXPECT_EQ(c->Cmd("dXNlckBleGFtcGxlLm9yZw=="), "502 5.5.1 Command not recognized\r\n");
  EXPECT_EQ(c->Cmd("U2VjcmV0IQ== trailing words"), "502 5.5.1 Command not recognized\r\n");
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye\r\n");
  ASSERT_TRUE(waitLogged("\"msg\":\"connection_close\""));
  const std::string log = logText();
  for (const char* secret : {"dXNlckBleGFtcGxlLm9yZw", "DXNLCKBLEGFTCGXLLM9YZW", "U2VjcmV0IQ",
                             "U2VJCMV0IQ", "trailing"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  EXPECT_TRUE(logged("\"cmd\":\"<unknown>\",\"arg\":\"\",\"length\":24}")) << log;
  EXPECT_TRUE(logged("\"cmd\":\"<unknown>\",\"arg\":\"\",\"length\":27}")) << log;
  EXPECT_TRUE(logged("\"cmd\":\"<unknown>\",\"code\":502,")) << log;
  EXPECT_TRUE(logged("\"cmd\":\"AUTH\",\"arg\":\"LOGIN\"")) << log;
}

TEST_F(ServerTest, ReloadReachesNewConnectionsWhileOpenOnesKeepTheirSnapshot) {
  start();
  auto before = greeted();
  writeConfig(yaml("user@example.org,new@example.org", ""));
  ASSERT_TRUE(eng_->Reload().has_value());
  auto after = greeted();
  EXPECT_EQ(after->Cmd("MAIL FROM:<s@x>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(after->Cmd("RCPT TO:<new@example.org>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(before->Cmd("MAIL FROM:<s@x>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(before->Cmd("RCPT TO:<new@example.org>"), "550 5.1.1 User unknown\r\n");
}

TEST_F(ServerTest, SessionsBeyondTheCapAreTurnedAwayUntilOneEnds) {
  Options opts;
  opts.maxSessions = 2;
  start(opts);
  auto a = greeted();
  auto b = greeted();
  // A client that speaks first gets the refusal all the same: the server
  // reads what it sent rather than reset the connection under the reply.
  auto refused = connect();
  refused->Send("EHLO c\r\n" + std::string(3000, 'N') + "\r\n");
  EXPECT_EQ(refused->Reply(), "421 4.3.2 Too many connections, try again later\r\n");
  EXPECT_TRUE(refused->EndedCleanly());
  // The sessions already running are untouched.
  EXPECT_EQ(a->Cmd("NOOP"), "250 2.0.0 OK\r\n");
  EXPECT_EQ(b->Cmd("QUIT"), "221 2.0.0 Bye\r\n");
  EXPECT_TRUE(b->ClosedByServer());
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    admitted = connect()->Reply() == "220 mx.example ESMTP ready\r\n";
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ServerTest, BadInputEndsOnlyThatSession) {
  start();
  auto bystander = greeted();
  struct Case {
    const char* name;
    std::string send;
    const char* reply;  // before the close, or "" for a silent close
    bool closes;
  } cases[] = {
      {"longest allowed line", std::string(4094, 'X') + "\r\n",
       "502 5.5.1 Command not recognized\r\n", false},
      {"one byte too long", std::string(4095, 'X') + "\r\n", "500 5.5.2 Line too long\r\n", true},
      {"endless line without LF", std::string(20000, 'A'), "500 5.5.2 Line too long\r\n", true},
      {"garbage bytes", std::string("\x01\x02\xff\xfe garbage\r\n"),
       "502 5.5.1 Command not recognized\r\n", false},
      {"NUL bytes", std::string("NO\0OP\r\n", 7), "502 5.5.1 Command not recognized\r\n", false},
      {"bare LF", "NOOP\n", "", true},
      {"empty line gets no reply", "\r\nNOOP\r\n", "250 2.0.0 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = connect();
    ASSERT_EQ(cl->Reply(), "220 mx.example ESMTP ready\r\n");
    cl->Send(c.send);
    if (*c.reply != 0) {
      EXPECT_EQ(cl->Reply(), c.reply);
    }
    if (c.closes) {
      EXPECT_TRUE(cl->ClosedByServer());
    } else {
      EXPECT_EQ(cl->Cmd("QUIT"), "221 2.0.0 Bye\r\n");
    }
  }
  EXPECT_TRUE(logged("\"msg\":\"read_failed\",\"remote\":\"127.0.0.1:"));
  EXPECT_TRUE(logged("\"err\":\"line must use CRLF\""));
  EXPECT_TRUE(logged("\"err\":\"line too long\""));
  EXPECT_EQ(bystander->Cmd("NOOP"), "250 2.0.0 OK\r\n");
  EXPECT_TRUE(incoming().empty());
}

// Each of these ends the session with input still unread. Closing such a
// socket outright sends a reset, which may destroy the reply in flight; the
// client must instead get the reply and then an orderly end of stream.
TEST_F(ServerTest, LastReplyBeforeAHangUpIsFollowedByAnOrderlyEnd) {
  start();
  const std::string pipelined(3000, 'N');  // more input after the fault
  struct Case {
    const char* name;
    bool greet;
    std::string send;
    const char* reply;
  } cases[] = {
      {"line too long", false, std::string(5000, 'X') + "\r\n" + pipelined,
       "500 5.5.2 Line too long\r\n"},
      {"message too large", true,
       "MAIL FROM:<s@x>\r\nRCPT TO:<user@example.org>\r\nDATA\r\n" + std::string(3000, 'a') +
           "\r\n" + pipelined,
       "250 2.1.0 OK\r\n250 2.1.5 OK\r\n354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n"
       "451 4.3.0 Failed reading DATA\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = connect();
    ASSERT_EQ(cl->Reply(), "220 mx.example ESMTP ready\r\n");
    if (c.greet) {
      ASSERT_EQ(cl->Cmd("EHLO c"), kHello);
    }
    cl->Send(c.send);
    std::string got;
    while (got.size() < std::string(c.reply).size() && !cl->Eof()) got += cl->Line() + "\r\n";
    EXPECT_EQ(got, c.reply);
    EXPECT_TRUE(cl->EndedCleanly());
  }
}

TEST_F(ServerTest, OversizedMessageAndBrokenFramingFailTheReadAndCloseTheSession) {
  start();
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"one byte over the limit", std::string(999, 'a') + "\r\n.\r\n"},
      {"bare LF in the body", "line\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = greeted();
    cl->Cmd("MAIL FROM:<s@x>");
    cl->Cmd("RCPT TO:<user@example.org>");
    ASSERT_EQ(cl->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
    cl->Send(c.body);
    EXPECT_EQ(cl->Reply(), "451 4.3.0 Failed reading DATA\r\n");
    EXPECT_TRUE(cl->ClosedByServer());
  }
  EXPECT_TRUE(incoming().empty());
  EXPECT_TRUE(logged("\"msg\":\"data_read_error\""));
  // Exactly the limit is fine: 998 bytes plus CR LF is 1000.
  auto ok = greeted();
  ok->Cmd("MAIL FROM:<>");
  ok->Cmd("RCPT TO:<user@example.org>");
  ok->Cmd("DATA");
  ok->Send(std::string(998, 'a') + "\r\n.\r\n");
  EXPECT_EQ(ok->Reply().rfind("250 2.0.0 Queued as ", 0), 0u);
}

// A message larger than a piece goes to its temp file while it arrives
// (the session never holds it), lands byte for byte, and a client that
// drops mid-message leaves no file at all.
TEST_F(ServerTest, LargeMessageStreamsIntoItsQueueFileAndADropLeavesNothing) {
  Options opts;
  opts.maxMessageSize = 1 << 20;
  start(opts);
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) {
    body += (i % 50 == 0 ? "." : "") + std::to_string(i) + std::string(70, 'x') + "\r\n";
  }
  auto c = connect();
  c->Reply();
  c->Cmd("EHLO c");
  c->Cmd("MAIL FROM:<s@x>");
  c->Cmd("RCPT TO:<user@example.org>");
  ASSERT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
  c->Send(body.substr(0, 200000));
  // Part of it is on disk already, under the temp name only.
  bool streaming = false;
  for (int i = 0; i < 500 && !streaming; ++i) {
    const auto names = incoming();
    streaming = names.size() == 1 && names[0].ends_with(".eml.tmp") &&
                fs::file_size(dir_ + "/queue/incoming/" + names[0]) >= 131072;
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(streaming) << "incoming holds no growing temp file";
  c->Send(body.substr(200000) + ".\r\n");
  const std::string reply = c->Reply();
  ASSERT_EQ(reply.rfind("250 2.0.0 Queued as ", 0), 0u) << reply;
  const std::string id = reply.substr(20, reply.size() - 22);
  std::string want;
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t end = body.find("\r\n", pos) + 2;
    want += body.substr(body[pos] == '.' ? pos + 1 : pos, end - pos - (body[pos] == '.'));
    pos = end;
  }
  EXPECT_EQ(readFile(dir_ + "/queue/incoming/" + id + ".eml"), want);
  EXPECT_EQ(incoming(), (std::vector<std::string>{id + ".eml", id + ".meta.json"}));
  fs::remove(dir_ + "/queue/incoming/" + id + ".eml");
  fs::remove(dir_ + "/queue/incoming/" + id + ".meta.json");

  auto dropping = connect();
  dropping->Reply();
  dropping->Cmd("EHLO c");
  dropping->Cmd("MAIL FROM:<s@x>");
  dropping->Cmd("RCPT TO:<user@example.org>");
  dropping->Cmd("DATA");
  dropping->Send(body.substr(0, 100000));
  for (int i = 0; i < 500 && incoming().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(incoming().empty());
  dropping->Close();
  ASSERT_TRUE(waitLogged("\"err\":\"unexpected EOF in DATA\""));
  for (int i = 0; i < 500 && !incoming().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(incoming().empty());
}

// With SMTP extensions a message past the limit gets a permanent reply once
// its end is read, and the session goes on; nothing of it is stored. A
// framing fault in the part read past the limit still ends the session.
TEST_F(ServerTest, OversizedMessageWithExtensionsGets552AndTheSessionGoesOn) {
  Options opts;
  opts.extraYAML = "  smtp_extensions: true\n";
  opts.maxMessageSize = 40000;
  start(opts);
  auto c = connect();
  c->Reply();
  c->Cmd("EHLO c");
  for (const std::string& over : {std::string(50000, 'a') + "\r\n.\r\n",
                                  std::string(39000, 'a') + "\r\n" + std::string(3000, 'b') +
                                      "\r\n..\r\nmore\r\n.\r\n"}) {
    EXPECT_EQ(c->Cmd("MAIL FROM:<s@x>"), "250 2.1.0 OK\r\n");
    EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n");
    ASSERT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
    c->Send(over);
    EXPECT_EQ(c->Reply(), "552 5.3.4 Message size exceeds fixed maximum message size\r\n");
    EXPECT_EQ(c->Cmd("RCPT TO:<user@example.org>"), "503 5.5.1 Bad sequence of commands\r\n");
  }
  EXPECT_TRUE(incoming().empty());
  EXPECT_TRUE(logged("\"msg\":\"data_read_error\""));
  EXPECT_TRUE(logged("\"err\":\"message exceeds max size 40000\""));

  c->Cmd("MAIL FROM:<s@x>");
  c->Cmd("RCPT TO:<user@example.org>");
  c->Cmd("DATA");
  c->Send(std::string(50000, 'a') + "\r\nbare\n.\r\n");
  EXPECT_EQ(c->Reply(), "451 4.3.0 Failed reading DATA\r\n");
  EXPECT_TRUE(c->ClosedByServer());
  EXPECT_TRUE(waitLogged("\"err\":\"line must end with CRLF in DATA\""));
  EXPECT_TRUE(incoming().empty());
}

TEST(DataPhaseLimit, TheSizeAtTenKilobytesASecondBetweenOneReadAndAnHour) {
  using std::chrono::milliseconds;
  const Timeouts t;  // production values
  EXPECT_EQ(DataPhaseLimit(0, t), milliseconds(300'000));
  EXPECT_EQ(DataPhaseLimit(1 << 20, t), milliseconds(300'000));  // 105 s is less than a read
  EXPECT_EQ(DataPhaseLimit(10485760, t), milliseconds(1'048'576));
  EXPECT_EQ(DataPhaseLimit(20971520, t), milliseconds(2'097'152));
  EXPECT_EQ(DataPhaseLimit(int64_t{1} << 40, t), milliseconds(3'600'000));
  EXPECT_EQ(DataPhaseLimit(std::numeric_limits<int64_t>::max(), t), milliseconds(3'600'000));
}

// Reads may come at most Read apart, but the whole of DATA may take as
// long as the size allows: a steady sender slower than one Read in total
// is accepted, one that never ends is cut when the phase is over.
TEST_F(ServerTest, DataPhaseIsBoundedByTheSizeNotByOneReadDeadline) {
  Options opts;
  opts.timeouts.Read = std::chrono::milliseconds(1000);
  opts.timeouts.DataBytesPerSecond = 250;  // 1000 bytes: a 4 s phase
  start(opts);
  auto open = [this] {
    auto c = greeted();
    c->Cmd("MAIL FROM:<s@x>");
    c->Cmd("RCPT TO:<user@example.org>");
    EXPECT_EQ(c->Cmd("DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
    return c;
  };
  auto steady = open();
  auto endless = open();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      endless->Send("x\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {  // 2 s in all, never 1 s silent
    steady->Send("line\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  steady->Send(".\r\n");
  EXPECT_EQ(steady->Reply().rfind("250 2.0.0 Queued as ", 0), 0u);
  Client& cut = *endless;
  std::string reply;
  for (int i = 0; i < 4 && reply.empty(); ++i) reply = cut.Reply();  // 5 s receive timeout each
  stop = true;
  trickle.join();
  EXPECT_EQ(reply, "451 4.3.0 Failed reading DATA\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3500));
  EXPECT_TRUE(logged("\"err\":\"read: i/o timeout\""));
}

TEST_F(ServerTest, IntakeFailureRepliesUnableAndKeepsTheSession) {
  start();
  fs::remove_all(dir_ + "/queue/incoming");
  auto c = greeted();
  c->Cmd("MAIL FROM:<s@x>");
  c->Cmd("RCPT TO:<user@example.org>");
  c->Cmd("DATA");
  c->Send("x\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "451 4.3.0 Unable to accept message\r\n");
  EXPECT_TRUE(logged("\"level\":\"ERROR\",\"msg\":\"enqueue_failed\",\"err\":\"open temp: "));
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x>"), "250 2.1.0 OK\r\n");  // back to greeted
}

TEST_F(ServerTest, SilentAndStalledClientsAreDroppedAtTheirDeadline) {
  Options opts;
  opts.tls = true;
  opts.smtps = true;
  opts.timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                   std::chrono::milliseconds(300)};
  start(opts);
  auto silent = connect();
  ASSERT_EQ(silent->Reply(), "220 mx.example ESMTP ready\r\n");
  auto midData = connect();
  midData->Reply();
  midData->Cmd("EHLO c");
  midData->Cmd("MAIL FROM:<s@x>");
  midData->Cmd("RCPT TO:<user@example.org>");
  midData->Cmd("DATA");
  midData->Send("Subject: never ends\r\npartial");
  auto tlsSilent = connect(smtpsPort_);  // never starts its handshake
  auto starttlsSilent = connect();
  starttlsSilent->Reply();
  EXPECT_EQ(starttlsSilent->Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS\r\n");

  EXPECT_TRUE(silent->ClosedByServer());
  EXPECT_EQ(midData->Reply(), "451 4.3.0 Failed reading DATA\r\n");
  EXPECT_TRUE(midData->ClosedByServer());
  EXPECT_TRUE(tlsSilent->ClosedByServer());
  EXPECT_TRUE(starttlsSilent->ClosedByServer());
  EXPECT_TRUE(waitLogged("\"msg\":\"write_banner_failed\""));
  EXPECT_TRUE(waitLogged("\"msg\":\"starttls_handshake_failed\""));
  EXPECT_TRUE(logged("\"msg\":\"data_read_error\""));
  EXPECT_TRUE(logged("\"err\":\"read: i/o timeout\""));
  EXPECT_TRUE(incoming().empty());
  for (int i = 0; i < 200 && server_->ActiveSessions() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->ActiveSessions(), 0u);
}

TEST_F(ServerTest, StartTLSUpgradesAndTheImplicitListenerStartsEncrypted) {
  Options opts;
  opts.tls = true;
  opts.smtps = true;
  start(opts);
  EXPECT_TRUE(logged("\"msg\":\"smtpd_listening\",\"role\":\"smtps\""));

  auto c = connect();
  EXPECT_EQ(c->Reply(), "220 mx.example ESMTP ready\r\n");
  EXPECT_EQ(c->Cmd("EHLO c"), "250-mx.example greets c\r\n250-STARTTLS\r\n250 SIZE 1000\r\n");
  EXPECT_EQ(c->Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS\r\n");
  ASSERT_TRUE(c->StartTLS());
  EXPECT_EQ(c->Cmd("MAIL FROM:<s@x>"), "503 5.5.1 Bad sequence of commands\r\n");
  EXPECT_EQ(c->Cmd("EHLO c"), kHello);
  EXPECT_EQ(c->Cmd("STARTTLS"), "502 5.5.1 STARTTLS not available\r\n");
  c->Cmd("MAIL FROM:<s@x>");
  c->Cmd("RCPT TO:<user@example.org>");
  c->Cmd("DATA");
  c->Send("over tls\r\n.\r\n");
  EXPECT_EQ(c->Reply().rfind("250 2.0.0 Queued as ", 0), 0u);
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye\r\n");

  auto s = connect(smtpsPort_);
  ASSERT_TRUE(s->StartTLS());
  EXPECT_EQ(s->Reply(), "220 mx.example ESMTP ready\r\n");
  EXPECT_EQ(s->Cmd("EHLO c"), kHello);
  EXPECT_EQ(s->Cmd("QUIT"), "221 2.0.0 Bye\r\n");
}

TEST_F(ServerTest, PlaintextSentWithStartTLSIsNotTakenAsACommand) {
  Options opts;
  opts.tls = true;
  start(opts);
  auto c = connect();
  c->Reply();
  // A command smuggled in the same packet as STARTTLS must not survive the upgrade.
  c->Send("STARTTLS\r\nMAIL FROM:<smuggled@x>\r\n");
  EXPECT_EQ(c->Reply(), "220 2.0.0 Ready to start TLS\r\n");
  ASSERT_TRUE(c->StartTLS());
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK\r\n");  // the first reply under TLS is ours
}

TEST_F(ServerTest, CancelReturnsNoErrorAndClosesEveryListener) {
  const unsigned short submission = postern::testing::FreePort();
  start({"  submission_listen: 127.0.0.1:" + std::to_string(submission) + "\n"});
  waitListening(submission);
  auto st = stop();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->has_value()) << st->error().Message();
  EXPECT_FALSE(Client(port_).Connected());
  EXPECT_FALSE(Client(submission).Connected());
}

TEST_F(ServerTest, SecondListenerOnTheSameAddressReturnsTheBindError) {
  writeConfig(yaml("user@example.org",
                   "  submission_listen: 127.0.0.1:" + std::to_string(port_) + "\n"));
  auto ld = config::LoadYAML(dir_ + "/server.yaml");
  ASSERT_TRUE(ld.has_value()) << ld.error().Message();
  auto q = queue::NewRepository(dir_ + "/queue");
  ASSERT_TRUE(q.has_value());
  q_.emplace(std::move(*q));
  auto eng = engine::NewManager(*ld, log_.get(), {},
                                engine::Runtime{&pool_, io_.get_executor(), &ctx_});
  ASSERT_TRUE(eng.has_value());
  eng_ = *eng;
  server_.emplace(*eng_, *log_, *q_, pool_);
  std::optional<base::Status> out;
  asio::co_spawn(io_, server_->ListenAndServe(ctx_), [&](std::exception_ptr, base::Status r) {
    out = std::move(r);
    ctx_.Cancel();  // let the other listener end too
  });
  io_.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().Message(), "listen submission 127.0.0.1:" + std::to_string(port_) +
                                        ": bind: address already in use");
}

}  // namespace
}  // namespace postern::smtpserver
