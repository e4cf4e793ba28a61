// The HTTP(S) client; see client.h. One deadline covers the whole request:
// the lookup is cancelled by a timer, every socket operation carries the
// same expiry through Beast's tcp_stream, and the reply is read in pieces
// with the deadline checked between them. Errors name the stage that failed.
#include "web/client.h"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "web/fields.h"

namespace postern::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
  bool tls = false;
  std::string host;        // for lookup, SNI and verification; IPv6 without brackets
  std::string port;        // explicit or the scheme's
  std::string hostHeader;  // as written in the URL, port included when given
  std::string target;      // path and query
};

base::Result<Endpoint> parseURL(std::string_view url) {
  auto u = urls::parse_absolute_uri(url);
  if (!u) return base::Fail("invalid URL");
  Endpoint ep;
  if (u->scheme_id() == urls::scheme::https) {
    ep.tls = true;
  } else if (u->scheme_id() != urls::scheme::http) {
    return base::Fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  }
  if (!u->has_authority() || u->encoded_host().empty()) return base::Fail("no host in URL");
  ep.host = u->host_address();
  ep.port = u->has_port() ? std::string(u->port()) : (ep.tls ? "443" : "80");
  ep.hostHeader = std::string(u->encoded_host_and_port());
  ep.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  return ep;
}

base::Error stageError(std::string_view stage, const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return base::Error(std::string(stage) + ": i/o timeout");
  }
  return base::Error::FromCode(stage, "", std::error_code(ec));
}

template <class Stream>
asio::awaitable<base::Result<ClientResponse>> exchange(Stream& stream, beast::tcp_stream& tcp,
                                                       const Endpoint& ep, const ClientRequest& req,
                                                       const ClientOptions& opts,
                                                       Clock::time_point deadline) {
  const auto head = [&](auto& out) {
    out.method_string(req.Method);
    out.target(ep.target);
    out.version(11);
    out.set(http::field::host, ep.hostHeader);
    out.set(http::field::user_agent, opts.UserAgent);
    for (const Headers::Field& f : req.Header.Fields()) {
      // insert, not set: a field may repeat (one per recipient).
      if (ValidFieldName(f.Name)) out.insert(f.Name, FieldValue(f.Value));
    }
    out.set(http::field::connection, "close");
  };
  tcp.expires_at(deadline);
  if (req.BodyPiece) {
    http::request<http::empty_body> out;
    head(out);
    out.content_length(req.BodyLength);
    http::request_serializer<http::empty_body> sr(out);
    if (auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple); ec) {
      co_return std::unexpected(stageError("write request", ec));
    }
    for (uint64_t sent = 0; sent < req.BodyLength;) {
      auto piece = co_await req.BodyPiece();
      if (!piece) co_return base::FailWrap("read body: ", piece.error());
      if (piece->empty() || piece->size() > req.BodyLength - sent) {
        co_return base::Fail("read body: length changed while sending");
      }
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*piece), kTuple); ec) {
        co_return std::unexpected(stageError("write request", ec));
      }
      sent += piece->size();
    }
  } else {
    http::request<http::string_body> out;
    head(out);
    out.body() = req.Body;
    out.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(stream, out, kTuple); ec) {
      co_return std::unexpected(stageError("write request", ec));
    }
  }

  beast::flat_buffer buf(opts.MaxHeaderBytes + 64 * 1024);
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.MaxHeaderBytes));
    parser.body_limit(opts.MaxBodyBytes);
    if (req.Method == "HEAD") parser.skip(true);
    parser.eager(true);
    // Piece by piece, with the clock checked before each: a peer that
    // never stops sending (interim replies without end) keeps every read
    // ready at once, and a ready read outruns the stream's expired timer.
    error_code ec;
    while (!ec && !parser.is_done()) {
      if (Clock::now() >= deadline) co_return base::Fail("read response: i/o timeout");
      auto [readErr, n] = co_await http::async_read_some(stream, buf, parser, kTuple);
      ec = readErr;
    }
    if (ec == http::error::body_limit) {
      co_return base::Fail("response body larger than " + std::to_string(opts.MaxBodyBytes) +
                           " bytes");
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_return base::Fail("response header larger than " + std::to_string(opts.MaxHeaderBytes) +
                           " bytes");
    }
    if (ec) co_return std::unexpected(stageError("read response", ec));
    auto& msg = parser.get();
    // An interim reply (100 Continue) is followed by the real one.
    if (msg.result_int() >= 100 && msg.result_int() < 200) continue;
    ClientResponse res;
    res.Status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) res.Header.Add(f.name_string(), std::string(f.value()));
    res.Body = std::move(msg.body());
    co_return res;
  }
}

asio::awaitable<base::Result<ClientResponse>> run(ClientRequest req, ClientOptions opts,
                                                  std::shared_ptr<ssl::context> tls,
                                                  Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = parseURL(req.URL);
  if (!ep) co_return std::unexpected(ep.error());

  // The resolver has no deadline of its own; a timer cancels the lookup.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer lookupTimer(ex);
  lookupTimer.expires_at(deadline);
  lookupTimer.async_wait([resolver](const error_code& ec) {
    if (!ec) resolver->cancel();
  });
  auto [lookupErr, addrs] = co_await resolver->async_resolve(ep->host, ep->port, kTuple);
  lookupTimer.cancel();
  if (lookupErr) {
    if (Clock::now() >= deadline) co_return base::Fail("lookup " + ep->host + ": i/o timeout");
    co_return base::Fail(base::Error::FromCode("lookup", ep->host, std::error_code(lookupErr)));
  }

  beast::tcp_stream tcp(ex);
  tcp.expires_at(deadline);
  if (auto [ec, peer] = co_await tcp.async_connect(addrs, kTuple); ec) {
    co_return std::unexpected(stageError("dial tcp " + ep->hostHeader, ec));
  }
  if (!ep->tls) co_return co_await exchange(tcp, tcp, *ep, req, opts, deadline);
  if (!tls) co_return base::Fail("https not available to this client");

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *tls);
  SSL* ssl = stream.native_handle();
  error_code notIP;
  asio::ip::make_address(ep->host, notIP);
  if (notIP) {
    SSL_set_tlsext_host_name(ssl, ep->host.c_str());
    SSL_set1_host(ssl, ep->host.c_str());
  } else {
    // No SNI for an address; the certificate must name the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep->host.c_str());
  }
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple); ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return base::Fail(std::string("tls: certificate verify failed: ") +
                           X509_verify_cert_error_string(verify));
    }
    co_return std::unexpected(stageError("tls handshake", ec));
  }
  auto res = co_await exchange(stream, beast::get_lowest_layer(stream), *ep, req, opts, deadline);
  // Everything is read; the peer's close_notify is not worth waiting for.
  error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
  co_return res;
}

asio::awaitable<base::Result<ClientResponse>> runNamed(ClientRequest req, ClientOptions opts,
                                                       std::shared_ptr<ssl::context> tls) {
  const std::string prefix = req.Method + " " + req.URL + ": ";
  const auto deadline = Clock::now() + opts.Timeout;
  auto res = co_await run(std::move(req), std::move(opts), std::move(tls), deadline);
  if (!res) co_return base::FailWrap(prefix, res.error());
  co_return res;
}

}  // namespace

Client::Client(ClientOptions opts, std::shared_ptr<ssl::context> tls)
    : opts_(std::move(opts)), tls_(std::move(tls)) {}

base::Result<Client> Client::New(ClientOptions opts) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return base::Fail(base::Error::FromCode("load system roots", "", std::error_code(ec)));
  if (!opts.ExtraRootCAFile.empty()) {
    tls->load_verify_file(opts.ExtraRootCAFile, ec);
    if (ec) {
      return base::Fail(
          base::Error::FromCode("load root CA", opts.ExtraRootCAFile, std::error_code(ec)));
    }
  }
  tls->set_verify_mode(ssl::verify_peer);
  return Client(std::move(opts), std::move(tls));
}

Client Client::Plain(ClientOptions opts) { return Client(std::move(opts), nullptr); }

asio::awaitable<base::Result<ClientResponse>> Client::Do(ClientRequest req) const {
  return runNamed(std::move(req), opts_, tls_);
}

asio::awaitable<base::Result<ClientResponse>> Client::Get(std::string url, Headers header) const {
  ClientRequest req;
  req.URL = std::move(url);
  req.Header = std::move(header);
  return Do(std::move(req));
}

asio::awaitable<base::Result<ClientResponse>> Client::Head(std::string url, Headers header) const {
  ClientRequest req;
  req.Method = "HEAD";
  req.URL = std::move(url);
  req.Header = std::move(header);
  return Do(std::move(req));
}

asio::awaitable<base::Result<ClientResponse>> Client::Post(std::string url, std::string contentType,
                                                           std::string body, Headers header) const {
  ClientRequest req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Header = std::move(header);
  req.Header.Set("Content-Type", std::move(contentType));
  req.Body = std::move(body);
  return Do(std::move(req));
}

}  // namespace postern::web
