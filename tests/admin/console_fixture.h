// A console over a real configuration file, queue and data directory in a
// scratch directory, driven without sockets: requests go straight to the
// handler that the listeners would serve, on a private io_context with a
// small blocking pool. Log lines are captured in a file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/console.h"
#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "control/service.h"
#include "queue/repository.h"
#include "support/tempdir.h"
#include "web/http.h"

namespace postern::admin::testing {

// bcrypt (cost 4) of "s3cret pass".
inline constexpr char kPasswordHash[] =
    "$2b$04$kpyPGgmIATpPT6lHHE2tb.Ral/yf59FpyFfSXMD798c4H2qEhyUra";
inline constexpr char kPassword[] = "s3cret pass";

inline boost::asio::awaitable<void> drive(web::Handler h, web::Request req,
                                          std::optional<web::Response>* out) {
  *out = co_await h(req);
}

class ConsoleFixture : public ::testing::Test {
 protected:
  // The admin block of the configuration; empty for none.
  static std::string AdminBlock() {
    return std::string("admin:\n  enabled: true\n  listen_http: \"127.0.0.1:0\"\n"
                       "  base_hosts: [\" Mail.Example.Test \"]\n  username: admin\n"
                       "  password_hash: \"") +
           kPasswordHash + "\"\n";
  }

  void SetUp() override {
    for (const char* v : {"MAILADMIN_ENABLED", "MAILADMIN_HTTP_ADDR", "MAILADMIN_HTTPS_ADDR",
                          "MAILADMIN_USERNAME", "MAILADMIN_PASSWORD"}) {
      ::unsetenv(v);
    }
  }

  // Writes the configuration, loads it and builds the console; serverExtra
  // goes at the end of the server block.
  void Start(const std::string& extra = AdminBlock(), bool lite = false,
             std::shared_ptr<certmanager::Manager> cm = nullptr,
             const std::string& serverExtra = "") {
    yamlPath = dir.path() + "/server.yaml";
    std::ofstream(yamlPath) << "server:\n  hostname: mx.example.test\n"
                            << "  listen: \"127.0.0.1:2599\"\n"
                            << "  queue_path: " << dir.path() << "/queue\n"
                            << "  data_path: " << dir.path() << "/data\n"
                            << serverExtra
                            << "domains:\n  - name: example.test\n    local_delivery: true\n"
                            << "mailboxes:\n  - address: bob@example.test\n"
                            << "    local_inbox: true\n"
                            << extra;
    auto loaded = config::LoadYAML(yamlPath);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    Build(*loaded, lite, std::move(cm));
  }

  void Build(std::shared_ptr<config::Loaded> loaded, bool lite,
             std::shared_ptr<certmanager::Manager> cm = nullptr) {
    ld = std::move(loaded);
    auto repo = queue::NewRepository(dir.path() + "/queue");
    ASSERT_TRUE(repo.has_value());
    q.emplace(std::move(*repo));
    logPath = dir.path() + "/log.jsonl";
    logFD = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log = base::NewJSONLogger(logFD);
    ctl = control::New(ld, &*q, log.get(), pool);
    // Failed logins cost no time here; the delay itself is the limiter's
    // caller's and is seen end to end.
    auto srv = Server::New({ctl, nullptr, std::move(cm), lite, &pool, &ctx, nullptr,
                            std::chrono::milliseconds(0), dns});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    server = *srv;
    auto h = lite ? server->DevHandler() : server->AdminHandler();
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler = std::move(*h);
  }

  void TearDown() override {
    if (logFD >= 0) ::close(logFD);
  }

  // The DNS page's live check, when a test sets one before Start.
  std::shared_ptr<control::DNSChecker> dns;

  struct Reply {
    int status = 0;
    std::string body;
    web::Headers header;
    std::string Location() const { return header.Get("Location"); }
  };

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& cookie = "", const std::string& host = "127.0.0.1:8080",
             const web::Headers& extra = {}, bool tls = false) {
    auto req = web::NewRequest(method, target);
    EXPECT_TRUE(req.has_value()) << target;
    if (!req) return {};
    if (!host.empty()) req->Header.Set("Host", host);
    for (const auto& f : extra.Fields()) req->Header.Add(f.Name, f.Value);
    req->TLS = tls;
    if (!cookie.empty()) req->Header.Set("Cookie", "mailadm=" + cookie);
    if (method == "POST") {
      req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
      req->Body = body;
    }
    req->RemoteAddr = remote;
    std::optional<web::Response> out;
    boost::asio::co_spawn(io, drive(handler, std::move(*req), &out), boost::asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(out.has_value()) << method << " " << target;
    if (!out) return {};
    return Reply{out->Status, out->Body, out->Header};
  }

  // Logs in and gives the session cookie's value.
  std::string Login() {
    Reply r = Call("POST", "/login", std::string("username=admin&password=s3cret+pass"));
    EXPECT_EQ(r.status, 302) << r.body;
    std::smatch m;
    const std::string setCookie = r.header.Get("Set-Cookie");
    EXPECT_TRUE(std::regex_search(setCookie, m, std::regex("^mailadm=([0-9a-f]{32});")))
        << setCookie;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // The CSRF token a page hands to its forms.
  std::string CSRF(const std::string& cookie) {
    Reply r = Call("GET", "/domains", "", cookie);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{32})\"")));
    return m.size() > 1 ? m[1].str() : std::string();
  }

  std::string LogText() const {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The configuration file as it is on disk now.
  config::Root OnDisk() const {
    std::ifstream in(yamlPath);
    std::stringstream ss;
    ss << in.rdbuf();
    auto root = config::ParseYAML(ss.str());
    EXPECT_TRUE(root.has_value());
    return root ? *root : config::Root{};
  }

  postern::testing::TempDir dir;
  // The client every Call comes from.
  std::string remote = "127.0.0.1:5555";
  std::string yamlPath, logPath;
  int logFD = -1;
  boost::asio::io_context io;
  base::BlockingPool pool{2};
  base::Context ctx{io.get_executor()};
  std::unique_ptr<base::Logger> log;
  std::optional<queue::Repository> q;
  std::shared_ptr<config::Loaded> ld;
  std::shared_ptr<control::Service> ctl;
  std::shared_ptr<Server> server;
  web::Handler handler;
};

}  // namespace postern::admin::testing
