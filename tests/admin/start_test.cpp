// admin::Start with real listeners on loopback: the console serves until
// the process context is cancelled and then closes its listener; a listener
// that cannot bind is logged as an error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "admin/server.h"
#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "queue/repository.h"
#include "support/tempdir.h"

namespace postern::admin {
namespace {

// A loopback socket bound to a free port; the caller closes it.
int boundSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The first line of the reply to GET path, or "" when nothing answers.
std::string statusLine(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

class StartTest : public ::testing::Test {
 protected:
  void run(const std::string& listenHTTP, const std::string& listenHTTPS) {
    ::unsetenv("MAILADMIN_HTTP_ADDR");
    ::unsetenv("MAILADMIN_HTTPS_ADDR");
    const std::string path = dir.Write(
        "server.yaml", "server:\n  hostname: mx.example.test\n  listen: \"127.0.0.1:2599\"\n"
                       "  queue_path: " + dir.path() + "/queue\n  data_path: " + dir.path() +
                           "/data\n"
                           "domains:\n  - name: example.test\n    local_delivery: true\n"
                           "admin:\n  enabled: true\n  listen_http: \"" + listenHTTP + "\"\n"
                           "  listen_https: \"" + listenHTTPS + "\"\n  username: admin\n"
                           "  password_hash: \"$2b$04$x\"\n");
    auto loaded = config::LoadYAML(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    auto repo = queue::NewRepository(dir.path() + "/queue");
    ASSERT_TRUE(repo.has_value());
    logFD = ::open((dir.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log = base::NewJSONLogger(logFD);
    ASSERT_TRUE(Start(ctx, *loaded, &*repo, log.get(), nullptr, Runtime{io.get_executor(), &pool})
                    .has_value());
    queueRepo.emplace(std::move(*repo));
    thread = std::thread([this] { io.run(); });
  }

  // Cancels the context and waits for every console task to end.
  void stop() {
    boost::asio::post(io, [this] { ctx.Cancel(); });
    thread.join();
  }

  std::string logText() const {
    std::ifstream in(dir.path() + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void TearDown() override {
    if (thread.joinable()) stop();
    if (logFD >= 0) ::close(logFD);
  }

  postern::testing::TempDir dir;
  boost::asio::io_context io;
  base::Context ctx{io.get_executor()};
  base::BlockingPool pool{2};
  int logFD = -1;
  std::unique_ptr<base::Logger> log;
  std::optional<queue::Repository> queueRepo;
  std::thread thread;
};

TEST_F(StartTest, ServesUntilCancelledThenClosesTheListener) {
  int port = 0;
  ::close(boundSocket(port));
  run("127.0.0.1:" + std::to_string(port), "");
  std::string line;
  for (int i = 0; i < 100 && line.empty(); ++i) {
    line = statusLine(port, "/login");
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(port, "/nothing"), "HTTP/1.1 404 Not Found");
  stop();
  EXPECT_EQ(statusLine(port, "/login"), "");
  EXPECT_NE(logText().find("\"msg\":\"admin_http_listen\",\"addr\":\"127.0.0.1:" +
                           std::to_string(port) + "\",\"lite\":false"),
            std::string::npos)
      << logText();
}

TEST_F(StartTest, ABusyAddressIsLoggedAndTheTaskStillEndsOnCancel) {
  int port = 0;
  const int taken = boundSocket(port);
  ::listen(taken, 1);
  run("127.0.0.1:" + std::to_string(port), "");
  for (int i = 0; i < 100 && logText().find("admin_http_error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(logText().find("\"level\":\"ERROR\",\"msg\":\"admin_http_error\",\"err\":"),
            std::string::npos)
      << logText();
  stop();
  ::close(taken);
}

}  // namespace
}  // namespace postern::admin
