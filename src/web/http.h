// The HTTP request and response as every front end sees them: plain values
// with no Beast types, so handlers, guards and their tests compile cheaply.
// A handler is a coroutine from request to response; it never throws on
// purpose (failures become replies) and must not block the network thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace postern::web {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };

  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string Method;    // as sent, e.g. "GET"
  std::string Target;    // the request line's target, e.g. "/v1/domains/a%40b?x=1"
  std::string Path;      // the decoded path, e.g. "/v1/domains/a@b"; %2F shows as "/"
  std::string RawPath;   // the path as sent, still percent-encoded
  std::string RawQuery;  // after "?", still encoded; "" when there is none
  Headers Header;
  std::string Body;
  // "ip:port" or "[ipv6]:port"; IPv4 clients on a dual-stack socket show as IPv4.
  std::string RemoteAddr;
  bool TLS = false;

  // The Host header's value (host and maybe a port), or "".
  std::string Host() const { return Header.Get("Host"); }
};

// Parses target (origin form "/p?q" or absolute form "http://h/p?q") into
// Target, Path, RawPath and RawQuery. Fails on any other form and on broken
// percent-encoding in the path.
base::Result<Request> NewRequest(std::string method, std::string_view target);

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
};

// The request lives until the returned coroutine has finished.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// A handler from a plain function, for routes that never wait on anything.
Handler Sync(std::function<Response(const Request&)> fn);

// "Not Found" for 404 and so on; "" for codes we do not know.
std::string_view StatusText(int status);

}  // namespace postern::web
