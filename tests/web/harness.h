// An in-process web::Server on 127.0.0.1 with a free port, its io_context
// on a thread of its own as in production (one network thread), and the
// outcome of Serve available to the test. Tests talk to it over real
// sockets from the test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/context.h"
#include "web/server.h"

namespace postern::testing {

class ServerHarness {
 public:
  // withContext: Serve watches a base::Context, which Cancel() cancels.
  explicit ServerHarness(web::Handler handler, web::ServerOptions opts = {},
                         bool withContext = false)
      : work_(boost::asio::make_work_guard(io_)),
        ctx_(io_.get_executor()),
        server_(std::make_unique<web::Server>(io_.get_executor(), std::move(handler),
                                              std::move(opts))) {
    thread_ = std::thread([this] { io_.run(); });
    auto bound =
        boost::asio::co_spawn(io_, server_->Listen("127.0.0.1:0"), boost::asio::use_future).get();
    if (!bound) throw std::runtime_error(bound.error().Message());
    served_ = boost::asio::co_spawn(io_, server_->Serve(withContext ? &ctx_ : nullptr),
                                    boost::asio::use_future)
                  .share();
  }

  ~ServerHarness() {
    server_->Shutdown();
    served_.wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
  }

  std::uint16_t Port() const { return server_->Port(); }
  web::Server& Server() { return *server_; }
  boost::asio::io_context& IO() { return io_; }
  void Cancel() { ctx_.Cancel(); }

  // True when Serve has returned (successfully) within the wait.
  bool Served(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (served_.wait_for(wait) != std::future_status::ready) return false;
    return served_.get().has_value();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  base::Context ctx_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  std::shared_future<base::Status> served_;
};

}  // namespace postern::testing
