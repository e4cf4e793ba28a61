// The check against a canned filter on loopback: the request carries the
// envelope and session facts and the whole message file, streamed; and
// every hostile answer (bad JSON, a huge body, a slow drip, a wrong content
// type, silence, endless interim replies, a reset connection) ends as an
// error within the timeout, never a hang.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/blocking.h"
#include "config/spam_filter.h"
#include "spamfilter/check.h"
#include "support/tempdir.h"

namespace postern::spamfilter {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the canned filter does once it has read a request.
enum class Peer { Reply, Drip, Silent, Reset, Interim };

// A filter on loopback that reads one request per connection (headers, then
// Content-Length bytes), keeps it, and answers as told.
class CannedFilter {
 public:
  CannedFilter() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CannedFilter() {
    pool_.Join();  // reads in flight finish before the loop goes
    io_.stop();
    thread_.join();
  }

  void Answer(Peer how, std::string raw = {}) {
    std::lock_guard lock(mu_);
    how_ = how;
    raw_ = std::move(raw);
  }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  base::Result<Verdict> Check(const Facts& facts, const std::string& file,
                              std::chrono::milliseconds timeout) {
    config::SpamFilterSettings s;
    s.URL = URL();
    s.Timeout = timeout;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    auto closer = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
    MessageFile msg{fd, static_cast<uint64_t>(size), closer};
    auto answer =
        asio::co_spawn(io_, spamfilter::Check(s, facts, std::move(msg), pool_), asio::use_future);
    // A check that outlives its timeout by far is a failure, not a hang.
    if (answer.wait_for(timeout + 20s) != std::future_status::ready) {
      return base::Fail("test: no answer long after the timeout");
    }
    return answer.get();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    try {
      asio::streambuf buf;
      const std::size_t head = co_await asio::async_read_until(sock, buf, "\r\n\r\n",
                                                               asio::use_awaitable);
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const std::string headers = text.substr(0, head);
      const auto at = headers.find("Content-Length: ");
      const std::size_t length = std::stoul(headers.substr(at + 16));
      if (buf.size() < head + length) {
        co_await asio::async_read(sock, buf, asio::transfer_exactly(head + length - buf.size()),
                                  asio::use_awaitable);
      }
      text.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      Peer how;
      std::string raw;
      {
        std::lock_guard lock(mu_);
        request_ = text;
        how = how_;
        raw = raw_;
      }
      asio::steady_timer timer(io_);
      switch (how) {
        case Peer::Reply:
          co_await asio::async_write(sock, asio::buffer(raw), asio::use_awaitable);
          break;
        case Peer::Drip:
          co_await asio::async_write(sock, asio::buffer(raw), asio::use_awaitable);
          for (;;) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
            co_await asio::async_write(sock, asio::buffer(" ", 1), asio::use_awaitable);
          }
        case Peer::Interim: {
          // Interim replies as fast as the client takes them, for ever.
          std::string flood;
          for (int i = 0; i < 1000; ++i) flood += "HTTP/1.1 100 Continue\r\n\r\n";
          for (;;) co_await asio::async_write(sock, asio::buffer(flood), asio::use_awaitable);
        }
        case Peer::Silent:
          timer.expires_after(5s);
          co_await timer.async_wait(asio::use_awaitable);
          break;
        case Peer::Reset: {
          const ::linger hard{1, 0};
          ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          break;
        }
      }
    } catch (const std::exception&) {
      // The client went away: nothing to do.
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  base::BlockingPool pool_{2};
  std::thread thread_;
  std::mutex mu_;
  Peer how_ = Peer::Reply;
  std::string raw_;
  std::string request_;
};

std::string http(std::string_view contentType, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Check, SendsTheFactsAndTheWholeMessageAndReadsTheVerdict) {
  CannedFilter filter;
  postern::testing::TempDir dir;
  std::string message = "Subject: test\r\n\r\n";
  // Several pieces of the file, so the streaming is what is tested.
  for (int i = 0; i < 20000; ++i) message += "body line " + std::to_string(i) + "\r\n";
  const std::string file = dir.Write("msg.eml", message);
  filter.Answer(Peer::Reply,
                http("application/json", R"({"action":"add header","score":6.5,)"
                                         R"("required_score":15})"));
  Facts facts{"192.0.2.1", "client.example", "a@example.net",
              {"b@example.com", "c@example.com"}, "Q123", "", "mx.example.com"};
  auto v = filter.Check(facts, file, 5s);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->Act, Action::AddHeader);
  EXPECT_DOUBLE_EQ(v->Score, 6.5);

  const std::string req = filter.Request();
  const auto end = req.find("\r\n\r\n");
  const std::string head = req.substr(0, end + 2);
  EXPECT_EQ(req.substr(end + 4), message);
  EXPECT_TRUE(head.starts_with("POST /checkv2 HTTP/1.1\r\n")) << head;
  for (const char* want : {"IP: 192.0.2.1\r\n", "Helo: client.example\r\n",
                           "From: a@example.net\r\n", "Rcpt: b@example.com\r\n",
                           "Rcpt: c@example.com\r\n", "Queue-Id: Q123\r\n",
                           "MTA-Name: mx.example.com\r\n"}) {
    EXPECT_NE(head.find(want), std::string::npos) << want << " in " << head;
  }
  EXPECT_EQ(head.find("User:"), std::string::npos) << head;

  // The null sender and a logged-in client.
  filter.Answer(Peer::Reply, http("application/json", R"({"action":"no action"})"));
  Facts bounce{"", "", "", {"b@example.com"}, "Q124", "alice@example.com", ""};
  ASSERT_TRUE(filter.Check(bounce, file, 5s).has_value());
  const std::string req2 = filter.Request();
  EXPECT_NE(req2.find("From: <>\r\n"), std::string::npos);
  EXPECT_NE(req2.find("User: alice@example.com\r\n"), std::string::npos);
  EXPECT_EQ(req2.find("IP:"), std::string::npos);
}

TEST(Check, HostileAnswersEndAsErrorsWithinTheTimeout) {
  CannedFilter filter;
  postern::testing::TempDir dir;
  const std::string file = dir.Write("msg.eml", "Subject: x\r\n\r\nhello\r\n");
  const Facts facts{"127.0.0.1", "h", "a@b.test", {"c@d.test"}, "Q1", "", "mx"};
  const std::string huge(2 * kMaxReplyBytes, 'x');
  struct Case {
    const char* name;
    Peer how;
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"bad JSON", Peer::Reply, http("application/json", "{\"action\": no"), "bad JSON"},
      {"wrong content type", Peer::Reply, http("text/plain", R"({"action":"reject"})"),
       "content type \"text/plain\""},
      {"server error", Peer::Reply, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
       "filter answered HTTP 500"},
      {"huge body", Peer::Reply, http("application/json", huge), "response body larger"},
      {"huge header", Peer::Reply,
       "HTTP/1.1 200 OK\r\nX-Fat: " + std::string(64 * 1024, 'h') + "\r\n\r\n",
       "response header larger"},
      {"not HTTP", Peer::Reply, "SPAMD/1.1 0 EX_OK\r\n\r\n", "read response"},
      {"slow drip", Peer::Drip,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
       "i/o timeout"},
      {"silence", Peer::Silent, "", "i/o timeout"},
      {"interim replies without end", Peer::Interim, "", "i/o timeout"},
      {"connection reset", Peer::Reset, "", "read response"},
  };
  for (const auto& c : cases) {
    filter.Answer(c.how, c.raw);
    const auto started = std::chrono::steady_clock::now();
    auto v = filter.Check(facts, file, 700ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_NE(v.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << v.error().Message();
    EXPECT_LT(took, 3s) << c.name;
  }

  // Nobody listening at all.
  config::SpamFilterSettings s;
  s.URL = "http://127.0.0.1:1";
  s.Timeout = 700ms;
  asio::io_context io;
  base::BlockingPool pool(1);
  auto refused = asio::co_spawn(io, Check(s, facts, MessageFile{}, pool), asio::use_future);
  io.run();
  auto v = refused.get();
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("dial tcp"), std::string::npos) << v.error().Message();
}

}  // namespace
}  // namespace postern::spamfilter
