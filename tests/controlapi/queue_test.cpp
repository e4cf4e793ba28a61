// The queue routes through the API's multiplexer with made-up requests:
// absent without server.queue_admin (the plain 404 of an unknown path, even
// for a stranger), behind the guard with it, the exact JSON of a listing and
// of one message, the query's errors, and each action with its status codes
// and its log line naming the API and the client.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "control/service.h"
#include "controlapi/send.h"
#include "controlapi/server.h"
#include "message/meta.h"
#include "queue/repository.h"
#include "support/tempdir.h"
#include "web/http.h"

namespace postern::controlapi {
namespace {

constexpr const char* kToken = "tok";
const std::string kWaiting = "1765769125000000001-00000000000000a1";
const std::string kBounced = "1765769125000000002-00000000000000b2";
const std::string kActive = "1765769125000000003-00000000000000c3";

class QueueRoutes : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override { ::close(logFd_); }

  void start(bool queueAdmin) {
    const std::string path = dir_.Write(
        "server.yaml", "server:\n  hostname: mx.example.org\n  listen: 127.0.0.1:2999\n"
                       "  queue_path: " + dir_.path() + "/q\n  data_path: " + dir_.path() +
                           "/d\n" + (queueAdmin ? "  queue_admin: true\n" : "") +
                           "domains:\n  - name: example.org\n    local_delivery: true\n");
    auto ld = config::LoadYAML(path);
    ASSERT_TRUE(ld.has_value()) << ld.error().Message();
    auto repo = queue::NewRepository(dir_.path() + "/q");
    ASSERT_TRUE(repo.has_value());
    repo_.emplace(*repo);
    ctl_ = control::New(*ld, &*repo_, log_.get(), pool_);
    server_ = std::make_unique<Server>(ctl_, log_.get(), kToken, pool_, ctx_);
    handler_ = server_->Routes().AsHandler();
  }

  void put(const std::string& state, const std::string& id, base::Time next) {
    message::Meta m;
    m.QueueID = id;
    m.CreatedAt = *base::ParseRFC3339("2025-12-15T03:25:25.5Z");
    m.NextAttempt = next;
    m.Envelope.MailFrom = "alice@example.org";
    m.Envelope.RcptTo = std::vector<std::string>{"bob@far.test", "carol@far.test"};
    m.ParsedHeaders = {{"Subject", "<hi>"}};
    m.Attempts = 2;
    m.LastError = "451 4.7.1 greylisted";
    m.LastResponse = m.LastError;
    m.Delivery = message::DeliveryState{std::vector<message::DeliveryAction>{
        {"local_inbox", "alice@example.org", "", true}, {"relay_smtp", "", "bob@far.test", false}}};
    const std::string dir = dir_.path() + "/q/" + state + "/";
    ASSERT_TRUE(base::WriteFileAtomic(dir + id + ".eml",
                                      "Subject: <hi>\r\nX-Long: a\r\n b\r\n\r\nbody\r\n"));
    ASSERT_TRUE(base::WriteFileAtomic(dir + id + ".meta.json", message::EncodeMeta(m)));
  }

  web::Response send(const std::string& method, const std::string& target,
                     const std::string& remote = "127.0.0.1:4000",
                     std::optional<std::string> auth = std::string("Bearer ") + kToken) {
    return testing::Send(io_, handler_, method, target, "", remote, auth);
  }

  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  postern::testing::TempDir dir_{"postern-controlapi-queue"};
  boost::asio::io_context io_;
  base::BlockingPool pool_{2};
  base::Context ctx_{io_.get_executor()};
  std::string logPath_ = dir_.path() + "/log.jsonl";
  int logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::unique_ptr<base::Logger> log_ = base::NewJSONLogger(logFd_);
  std::optional<queue::Repository> repo_;
  std::shared_ptr<control::Service> ctl_;
  std::unique_ptr<Server> server_;
  web::Handler handler_;
};

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/v1/queue"}, {"GET", "/v1/queue/"}, {"GET", "/v1/queue/" + kWaiting},
    {"DELETE", "/v1/queue/" + kWaiting}, {"POST", "/v1/queue/" + kWaiting + "/retry"},
    {"POST", "/v1/queue/retry"}};

TEST_F(QueueRoutes, WithoutTheSwitchTheRoutesAnswerLikeUnknownPaths) {
  start(false);
  put("deferred", kWaiting, *base::ParseRFC3339("2099-01-01T00:00:00Z"));
  const web::Response unknown = send("GET", "/v1/no-such-route", "10.1.2.3:4000", std::nullopt);
  ASSERT_EQ(unknown.Status, 404);
  for (const auto& [method, target] : kRoutes) {
    SCOPED_TRACE(method + " " + target);
    for (const char* remote : {"127.0.0.1:4000", "10.1.2.3:4000"}) {
      const web::Response r = send(method, target, remote);
      EXPECT_EQ(r.Status, unknown.Status);
      EXPECT_EQ(r.Body, unknown.Body);
      EXPECT_EQ(r.Header.Get("Content-Type"), unknown.Header.Get("Content-Type"));
    }
  }
  EXPECT_TRUE(base::ReadFile(dir_.path() + "/q/deferred/" + kWaiting + ".eml").has_value());
}

TEST_F(QueueRoutes, TheGuardComesFirst) {
  put("deferred", kWaiting, *base::ParseRFC3339("2099-01-01T00:00:00Z"));
  for (const auto& [method, target] : kRoutes) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_EQ(send(method, target, "10.1.2.3:4000").Status, 403);
    EXPECT_EQ(send(method, target, "127.0.0.1:4000", std::nullopt).Status, 401);
  }
  EXPECT_TRUE(base::ReadFile(dir_.path() + "/q/deferred/" + kWaiting + ".eml").has_value());
}

TEST_F(QueueRoutes, ListingAndOneMessageAsJSON) {
  put("deferred", kWaiting, *base::ParseRFC3339("2099-01-01T00:00:00Z"));
  put("bounce", kBounced, base::Time{});
  put("active", kActive, *base::ParseRFC3339("2025-12-15T03:25:25.5Z"));

  const web::Response page = send("GET", "/v1/queue?state=deferred&state=bounce&offset=1&limit=1");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(page.Body,
            "{\"counts\":{\"incoming\":0,\"active\":1,\"deferred\":1,\"bounce\":1},"
            "\"total\":2,\"offset\":1,\"limit\":1,\"messages\":[{\"id\":\"" + kBounced +
                "\",\"state\":\"bounce\",\"sender\":\"alice@example.org\","
                "\"recipients\":[\"bob@far.test\",\"carol@far.test\"],\"size\":38,"
                "\"attempts\":2,\"nextAttempt\":null,\"lastError\":\"451 4.7.1 greylisted\","
                "\"created\":\"2025-12-15T03:25:25.5Z\"}]}\n");
  const web::Response all = send("GET", "/v1/queue");
  EXPECT_NE(all.Body.find("\"total\":3,\"offset\":0,\"limit\":100"), std::string::npos) << all.Body;

  const web::Response one = send("GET", "/v1/queue/" + kWaiting);
  EXPECT_EQ(one.Status, 200);
  EXPECT_EQ(one.Body,
            "{\"id\":\"" + kWaiting + "\",\"state\":\"deferred\",\"sender\":\"alice@example.org\","
            "\"recipients\":[\"bob@far.test\",\"carol@far.test\"],\"size\":38,\"attempts\":2,"
            "\"nextAttempt\":\"2099-01-01T00:00:00Z\",\"lastError\":\"451 4.7.1 greylisted\","
            "\"created\":\"2025-12-15T03:25:25.5Z\","
            "\"lastResponse\":\"451 4.7.1 greylisted\","
            "\"parsedHeaders\":{\"Subject\":\"\\u003chi\\u003e\"},"
            "\"delivery\":[{\"kind\":\"local_inbox\",\"mailbox\":\"alice@example.org\","
            "\"done\":true},{\"kind\":\"relay_smtp\",\"forwardTo\":\"bob@far.test\","
            "\"done\":false}],"
            "\"headers\":[{\"name\":\"Subject\",\"value\":\"\\u003chi\\u003e\"},"
            "{\"name\":\"X-Long\",\"value\":\"a b\"}],\"headersTruncated\":false}\n");

  const struct {
    std::string target;
    int status;
    std::string text;
  } refused[] = {
      {"/v1/queue?state=deferred,nope", 400, "unknown state \"nope\"\n"},
      {"/v1/queue?limit=0", 400, "limit must be between 1 and 1000\n"},
      {"/v1/queue?limit=1001", 400, "limit must be between 1 and 1000\n"},
      {"/v1/queue?offset=-1", 400, "offset must be a non-negative integer\n"},
      {"/v1/queue?offset=1x", 400, "offset must be a non-negative integer\n"},
      {"/v1/queue/1765769125000000009-00000000000000f9", 404, "message not found\n"},
      {"/v1/queue/1765769125000000001-00000000000000A1", 400, "invalid queue id\n"},
      {"/v1/queue/..%2F..%2Fetc%2Fpasswd", 404, "404 page not found\n"},
      {"/v1/queue/" + kWaiting + "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    const web::Response got = send("GET", r.target);
    EXPECT_EQ(got.Status, r.status);
    EXPECT_EQ(got.Body, r.text);
  }
}

TEST_F(QueueRoutes, ActionsAnswerWithTheirOutcomeAndLogWhoAsked) {
  put("deferred", kWaiting, *base::ParseRFC3339("2099-01-01T00:00:00Z"));
  put("bounce", kBounced, base::Time{});
  put("active", kActive, *base::ParseRFC3339("2025-12-15T03:25:25.5Z"));

  const struct {
    std::string method, target;
    int status;
    std::string body;
  } steps[] = {
      {"GET", "/v1/queue/retry", 405, "method not allowed\n"},
      {"GET", "/v1/queue/" + kWaiting + "/retry", 405, "method not allowed\n"},
      {"PUT", "/v1/queue/" + kWaiting, 405, "method not allowed\n"},
      {"POST", "/v1/queue", 405, "method not allowed\n"},
      {"POST", "/v1/queue/" + kActive + "/retry", 409, "message is not deferred\n"},
      {"DELETE", "/v1/queue/" + kActive, 409, "message is in delivery\n"},
      {"POST", "/v1/queue/" + kWaiting + "/retry", 200,
       "{\"id\":\"" + kWaiting + "\",\"outcome\":\"made_due\"}\n"},
      // Now due: the queue manager's to take, so it stays and is not deleted.
      {"POST", "/v1/queue/retry", 200, "{\"madeDue\":0}\n"},
      {"DELETE", "/v1/queue/" + kWaiting, 409, "message is in delivery\n"},
      {"DELETE", "/v1/queue/" + kBounced, 200,
       "{\"id\":\"" + kBounced + "\",\"deleted\":\"bounce\"}\n"},
      {"DELETE", "/v1/queue/" + kBounced, 404, "message not found\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    const web::Response r = send(s.method, s.target, "[::1]:5000");
    EXPECT_EQ(r.Status, s.status);
    EXPECT_EQ(r.Body, s.body);
  }
  const std::string log = logText();
  EXPECT_NE(log.find("\"msg\":\"queue_delete\",\"queue_id\":\"" + kBounced +
                     "\",\"state\":\"bounce\",\"origin\":\"api\",\"remote\":\"[::1]:5000\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"msg\":\"queue_retry_all\",\"made_due\":0"), std::string::npos) << log;
}

}  // namespace
}  // namespace postern::controlapi
