// A control service over a real configuration file in a scratch directory,
// with an engine that can be bound, and a way to run ApplyRuntime to its end.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "control/service.h"
#include "engine/manager.h"
#include "support/tempdir.h"

namespace postern::control::testing {

// Lands another change between a mutation's first look at the document and
// its turn, as a concurrent request would.
struct ServiceProbe {
  static void AfterArrival(Service& svc, std::function<void()> hook) {
    svc.afterArrival_ = std::move(hook);
  }
};

class ControlTest : public ::testing::Test {
 protected:
  void TearDown() override { ::close(quietFd_); }
  void SetUp() override {
    for (const char* name : {"MAILADMIN_ENABLED", "MAILADMIN_HTTP_ADDR", "MAILADMIN_HTTPS_ADDR",
                             "MAILADMIN_USERNAME", "MAILADMIN_PASSWORD"}) {
      ::unsetenv(name);
    }
    path_ = dir_.Write("server.yaml", initialYAML());
    auto ld = config::LoadYAML(path_);
    ASSERT_TRUE(ld.has_value()) << ld.error().Message();
    loaded_ = *ld;
    svc_ = New(loaded_, nullptr, nullptr, pool_);
  }

  // One local domain (written in capitals), two mailboxes, one alias.
  std::string initialYAML() const {
    return "server:\n  hostname: mx.example.org\n  listen: 127.0.0.1:2999\n"
           "  queue_path: " + dir_.path() + "/queue\n  data_path: " + dir_.path() + "/data\n"
           "domains:\n  - name: Example.org\n    local_delivery: true\n"
           "mailboxes:\n  - address: Alice <alice@example.org>\n    local_inbox: true\n"
           "  - address: bob@example.org\n    local_inbox: true\n"
           "aliases:\n  - address: postmaster@example.org\n    destinations: [alice@example.org]\n";
  }

  std::string fileText() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::shared_ptr<engine::Manager> newEngine() {
    auto m = engine::NewManager(loaded_, quiet_.get(), {},
                                engine::Runtime{&pool_, io_.get_executor(), &ctx_});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : nullptr;
  }

  base::Status apply(Service& svc) {
    std::optional<base::Status> out;
    boost::asio::co_spawn(io_, svc.ApplyRuntime(ctx_),
                          [&](std::exception_ptr, base::Status st) { out = std::move(st); });
    io_.restart();
    io_.run();
    if (!out) return base::Fail("apply did not finish");
    return *out;
  }

  postern::testing::TempDir dir_{"postern-control"};
  std::string path_;
  std::shared_ptr<config::Loaded> loaded_;
  boost::asio::io_context io_;
  base::BlockingPool pool_{4};
  base::Context ctx_{io_.get_executor()};
  std::shared_ptr<Service> svc_;
  // The engine's reload lines are not what these tests look at.
  int quietFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<base::Logger> quiet_ = base::NewJSONLogger(quietFd_);
};

}  // namespace postern::control::testing
