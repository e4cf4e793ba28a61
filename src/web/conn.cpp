// One HTTP/1.1 connection: TLS handshake when asked, then requests read
// with Beast under their deadlines and limits, handed to the handler, and
// answered, keep-alive permitting. Limit and protocol errors are answered
// (400, 413, 431) and the connection closed; time-outs and hang-ups just
// close it. The same loop serves plain and TLS streams.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "web/fields.h"
#include "web/reply.h"
#include "web/server_state.h"

namespace postern::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After a last reply, how long and how much we keep reading what the client
// still sends, so that reply is not destroyed by a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 256 * 1024;

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// How a connection ends: dropped at once, or after a last reply.
enum class Ending { Drop, Linger };

// Points the slot at the socket while the coroutine runs, so shutdown can
// reach it; cleared before the socket goes away.
class SlotGuard {
 public:
  SlotGuard(ConnSlot& slot, tcp::socket& sock) : slot_(slot) { slot_.sock = &sock; }
  ~SlotGuard() {
    slot_.sock = nullptr;
    slot_.idle = false;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  ConnSlot& slot_;
};

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

bool wantsClose(const Response& res) {
  for (const std::string& v : res.Header.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      if (beast::iequals(token, "close")) return true;
    }
  }
  return false;
}

template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, beast::tcp_stream& tcp,
                                    std::chrono::milliseconds timeout, Response res,
                                    unsigned version, bool head, bool keepAlive) {
  http::response<http::string_body> out;
  out.version(version);
  // Interim codes are ours to send (100 Continue); a handler's are a bug.
  const bool valid = res.Status >= 200 && res.Status <= 999;
  out.result(static_cast<unsigned>(valid ? res.Status : 500));
  for (const Headers::Field& f : res.Header.Fields()) {
    if (!ValidFieldName(f.Name)) continue;
    out.insert(f.Name, FieldValue(f.Value));
  }
  if (out.count(http::field::date) == 0) out.set(http::field::date, httpDate());
  const unsigned code = out.result_int();
  if (code == 204 || code == 304) res.Body.clear();
  out.body() = std::move(res.Body);
  out.prepare_payload();
  // HEAD: the length of the body it would have had, and no body.
  if (head) out.body().clear();
  out.keep_alive(keepAlive);
  tcp.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, out, kTuple);
  co_return !ec;
}

// Answers a request we could not take (400, 413, 431) and ends the connection.
template <class Stream>
asio::awaitable<Ending> refuseRequest(Stream& stream, beast::tcp_stream& tcp,
                                      const ServerOptions& opts, int status,
                                      std::string_view message, unsigned version) {
  const bool ok = co_await writeResponse(stream, tcp, opts.WriteTimeout,
                                         PlainError(status, message), version, false, false);
  co_return ok ? Ending::Linger : Ending::Drop;
}

template <class Stream>
asio::awaitable<Ending> serveRequests(Server::State& st, ConnSlot& slot, Stream& stream,
                                      beast::tcp_stream& tcp, bool tls) {
  const ServerOptions& opts = st.opts;
  beast::flat_buffer buf(opts.MaxHeaderBytes + 4096);
  Clock::time_point headerDeadline = Clock::now() + opts.ReadHeaderTimeout;
  for (bool first = true;; first = false) {
    if (st.shuttingDown) co_return Ending::Drop;
    if (buf.size() == 0) {
      // Idle between requests: the only state in which shutdown closes us.
      slot.idle = true;
      tcp.expires_at(first ? headerDeadline : Clock::now() + opts.IdleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
      slot.idle = false;
      if (ec) co_return Ending::Drop;
      buf.commit(n);
    }
    if (!first) headerDeadline = Clock::now() + opts.ReadHeaderTimeout;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.MaxHeaderBytes));
    parser.body_limit(opts.MaxBodyBytes);
    tcp.expires_at(headerDeadline);
    if (auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple); ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_return co_await refuseRequest(stream, tcp, opts, 431,
                                         "431 Request Header Fields Too Large", 11);
      }
      if (ec == http::error::body_limit) {
        co_return co_await refuseRequest(stream, tcp, opts, 413, "request body too large", 11);
      }
      if (isParseError(ec)) {
        co_return co_await refuseRequest(stream, tcp, opts, 400, "400 Bad Request", 11);
      }
      co_return Ending::Drop;
    }
    const unsigned version = parser.get().version();
    if (!parser.is_done()) {
      if (version >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp.expires_after(opts.WriteTimeout);
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
            ec) {
          co_return Ending::Drop;
        }
      }
      tcp.expires_after(opts.ReadBodyTimeout);
      if (auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple); ec) {
        if (ec == http::error::body_limit) {
          co_return co_await refuseRequest(stream, tcp, opts, 413, "request body too large",
                                           version);
        }
        if (isParseError(ec)) {
          co_return co_await refuseRequest(stream, tcp, opts, 400, "400 Bad Request", version);
        }
        co_return Ending::Drop;
      }
    }

    http::request<http::string_body> msg = parser.release();
    if (version >= 11 && msg.count(http::field::host) == 0) {
      co_return co_await refuseRequest(stream, tcp, opts, 400,
                                       "400 Bad Request: missing required Host header", version);
    }
    auto req = NewRequest(std::string(msg.method_string()), msg.target());
    if (!req) co_return co_await refuseRequest(stream, tcp, opts, 400, "400 Bad Request", version);
    for (const auto& f : msg) req->Header.Add(f.name_string(), std::string(f.value()));
    req->Body = std::move(msg.body());
    req->RemoteAddr = slot.remote;
    req->TLS = tls;
    bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;

    // The handler takes what it takes; only shutdown's deadline cuts it.
    tcp.expires_never();
    Response res;
    bool answered = false;
    try {
      res = co_await st.handler(*req);
      answered = true;
    } catch (...) {
      // A handler bug or a handler cut by shutdown: no reply of its own.
    }
    if (!answered) {
      res = PlainError(500, "internal server error");
      keepAlive = false;
    }
    keepAlive = keepAlive && !st.shuttingDown && !wantsClose(res);
    if (!co_await writeResponse(stream, tcp, opts.WriteTimeout, std::move(res), version, head,
                                keepAlive)) {
      co_return Ending::Drop;
    }
    if (!keepAlive) co_return Ending::Linger;
  }
}

asio::awaitable<void> closePlain(beast::tcp_stream& tcp, Ending ending) {
  error_code ec;
  if (ending == Ending::Linger) {
    tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
    tcp.expires_after(kLingerTime);
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < kLingerBytes;) {
      auto [err, n] = co_await tcp.async_read_some(asio::buffer(sink), kTuple);
      if (err) break;
      total += n;
    }
  }
  tcp.socket().close(ec);
}

asio::awaitable<void> closeTLS(TLSStream& stream, Ending ending) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  if (ending == Ending::Linger) {
    // close_notify, then a short wait for the client's.
    tcp.expires_after(kLingerTime);
    co_await stream.async_shutdown(kTuple);
  }
  error_code ec;
  tcp.socket().close(ec);
}

}  // namespace

asio::awaitable<void> ServeConnection(std::shared_ptr<Server::State> st,
                                      std::shared_ptr<ConnSlot> slot, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (!st->opts.TLS) {
    beast::tcp_stream tcp(std::move(sock));
    SlotGuard guard(*slot, tcp.socket());
    const Ending ending = co_await serveRequests(*st, *slot, tcp, tcp, false);
    co_await closePlain(tcp, ending);
    co_return;
  }
  std::shared_ptr<asio::ssl::context> tls = st->opts.TLS;
  if (st->opts.CurrentTLS) {
    if (auto current = st->opts.CurrentTLS()) tls = std::move(current);
  }
  TLSStream stream(beast::tcp_stream(std::move(sock)), *tls);
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  SlotGuard guard(*slot, tcp.socket());
  tcp.expires_after(st->opts.HandshakeTimeout);
  if (auto [err] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); err) {
    tcp.socket().close(ec);
    co_return;
  }
  const Ending ending = co_await serveRequests(*st, *slot, stream, tcp, true);
  co_await closeTLS(stream, ending);
}

}  // namespace postern::web
