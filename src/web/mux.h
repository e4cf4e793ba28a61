// The request multiplexer: exact patterns ("/healthz") and subtree patterns
// ending in "/" ("/v1/domains/"), the longest matching pattern winning.
// Unclean paths ("//", "." or ".." elements) and a subtree root asked for
// without its slash are redirected with 301; unknown paths get 404
// "404 page not found". Matching is by decoded path element, so "%2F"
// never splits an element. Routes are fixed before serving starts; the
// handler from AsHandler shares them and may outlive the Mux.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "web/http.h"

namespace postern::web {

class Mux {
 public:
  Mux();

  // pattern must start with "/" and be clean (no empty, "." or ".."
  // elements); registering one twice is an error.
  base::Status Handle(std::string_view pattern, Handler handler);

  boost::asio::awaitable<Response> Serve(const Request& req) const;

  Handler AsHandler() const;

 private:
  struct Routes;
  std::shared_ptr<Routes> routes_;
};

}  // namespace postern::web
