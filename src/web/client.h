// The HTTPS client the ACME client talks through: one connection per
// request on the caller's executor, asynchronous name lookup, certificate
// and host-name verification against the system roots (plus one optional
// extra root), and hard bounds on time, header size and body size.
// Failures, including a verification failure or an exceeded bound, are
// error values naming the method and URL; redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "web/http.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::web {

struct ClientOptions {
  // A PEM file of one more root CA to trust besides the system's (a test
  // or private ACME authority); empty: the system roots only.
  std::string ExtraRootCAFile;
  // The whole request: lookup, connect, TLS handshake, write and read.
  std::chrono::milliseconds Timeout{30'000};
  std::size_t MaxBodyBytes = 4 * 1024 * 1024;
  std::size_t MaxHeaderBytes = 64 * 1024;
  std::string UserAgent = "postern";
};

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;  // http:// or https://
  Headers Header;
  std::string Body;
  // A body too large to hold (a queued message): BodyLength bytes, handed
  // over piece by piece by BodyPiece, each piece valid until the next call.
  // When set, Body is ignored; a source that fails or ends early fails the
  // request.
  std::function<boost::asio::awaitable<base::Result<std::string_view>>()> BodyPiece;
  uint64_t BodyLength = 0;
};

struct ClientResponse {
  int Status = 0;
  Headers Header;  // Location, Replay-Nonce, Link (often several), Retry-After, ...
  std::string Body;
};

class Client {
 public:
  // Loads the trust store (blocking file reads: build the client at start
  // or on the blocking pool). Fails when ExtraRootCAFile cannot be used.
  static base::Result<Client> New(ClientOptions opts = {});
  // A client for http:// only (a filter on loopback): no trust store is
  // loaded, so it costs no I/O; an https:// URL fails.
  static Client Plain(ClientOptions opts = {});

  // The request runs on the awaiting coroutine's executor; the Client may
  // be destroyed while requests are in flight.
  boost::asio::awaitable<base::Result<ClientResponse>> Do(ClientRequest req) const;

  boost::asio::awaitable<base::Result<ClientResponse>> Get(std::string url,
                                                           Headers header = {}) const;
  boost::asio::awaitable<base::Result<ClientResponse>> Head(std::string url,
                                                            Headers header = {}) const;
  boost::asio::awaitable<base::Result<ClientResponse>> Post(std::string url,
                                                            std::string contentType,
                                                            std::string body,
                                                            Headers header = {}) const;

 private:
  Client(ClientOptions opts, std::shared_ptr<boost::asio::ssl::context> tls);

  ClientOptions opts_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace postern::web
