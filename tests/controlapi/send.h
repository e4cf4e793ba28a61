// One made-up request through the API's handler on the test's io_context,
// run to its end: the reply, or 599 "no reply" when none came. remote is
// the client's address; auth, when set, the Authorization header.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "web/http.h"

namespace postern::controlapi::testing {

inline web::Response Send(boost::asio::io_context& io, const web::Handler& handler,
                          const std::string& method, const std::string& target,
                          const std::string& body, const std::string& remote,
                          const std::optional<std::string>& auth) {
  auto req = web::NewRequest(method, target);
  EXPECT_TRUE(req.has_value()) << target;
  if (!req) return web::Response{599, {}, "no request"};
  req->RemoteAddr = remote;
  req->Body = body;
  if (auth) req->Header.Add("Authorization", *auth);
  std::optional<web::Response> out;
  boost::asio::co_spawn(io, handler(*req), [&](std::exception_ptr e, web::Response r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "handler threw: " << x.what();
      }
    }
    out = std::move(r);
  });
  io.restart();
  io.run();
  return out.value_or(web::Response{599, {}, "no reply"});
}

}  // namespace postern::controlapi::testing
