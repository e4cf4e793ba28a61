// The LMTP transaction. The coroutine only connects, reads, writes and
// keeps the deadline (the watchdog closes the socket, so the step in
// progress fails as "timed out"); what a reply means is decided by the
// pure helpers at the top, on the reply rules of protocol.h.
#include "deliver/lmtp.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.h"
#include "deliver/client.h"
#include "deliver/protocol.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::deliver {

namespace asio = boost::asio;
using boost::system::error_code;

Result lmtpRecipientResult(std::string_view rcpt, std::string_view reply) {
  const std::string ctx = "lmtp " + std::string(rcpt) + ": " + std::string(reply);
  if (is2xx(reply)) return Result::Ok(ctx);
  return classifyReply(reply, ctx);
}

Result lmtpTransactionResult(std::string_view why, std::string_view reply) {
  const std::string ctx = "lmtp: " + std::string(why);
  if (reply.empty()) return Result::Temp(ctx);
  return classifyReply(reply, ctx + ": " + std::string(reply));
}

namespace {

using Socket = asio::generic::stream_protocol::socket;

struct Conn {
  explicit Conn(const asio::any_io_executor& ex)
      : socket(ex), deadline(ex, [this] {
          error_code ignored;
          socket.close(ignored);
        }) {}
  Socket socket;
  base::Deadline deadline;
  std::string inbuf;  // bytes read past the last line
};

std::string ioText(const Conn& c, const error_code& ec) {
  if (c.deadline.Expired()) return "timed out";
  if (ec == asio::error::eof) return "connection closed";
  if (ec == asio::error::not_found) {
    return "reply line longer than " + std::to_string(kMaxReplyLine) + " bytes";
  }
  return base::Error::FromCode(ec).Message();
}

// The last line of a possibly multi-line reply, without its CR LF; with
// lines, every line (LHLO's offers) is noted there.
asio::awaitable<std::expected<std::string, std::string>> readReply(
    Conn& c, EhloOffer* offer = nullptr) {
  for (bool first = true;; first = false) {
    error_code ec;
    auto buffer = asio::dynamic_buffer(c.inbuf, kMaxReplyLine);
    const std::size_t n = co_await asio::async_read_until(
        c.socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c.deadline.Expired()) co_return std::unexpected(ioText(c, ec));
    std::string line(trimLineEnd(std::string_view(c.inbuf).substr(0, n)));
    c.inbuf.erase(0, n);
    if (offer != nullptr && !first) noteEhloLine(line, *offer);
    if (isFinalReplyLine(line)) co_return line;
  }
}

asio::awaitable<std::optional<std::string>> writeText(Conn& c, std::string_view text) {
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec || c.deadline.Expired()) co_return ioText(c, ec);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> writeLine(Conn& c, std::string text) {
  text += "\r\n";
  co_return co_await writeText(c, text);
}

// Opens the connection to the peer; an error's text, or nullopt.
asio::awaitable<std::optional<std::string>> dial(Conn& c, const LMTPPeer& peer) {
  error_code ec;
  if (!peer.SocketPath.empty()) {
    const asio::local::stream_protocol::endpoint at(peer.SocketPath);
    co_await c.socket.async_connect(asio::generic::stream_protocol::endpoint(at),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c.deadline.Expired()) co_return "dial " + peer.SocketPath + ": " + ioText(c, ec);
    co_return std::nullopt;
  }
  const std::string shown = dialAddress(peer.Host, peer.Port);
  asio::ip::tcp::resolver resolver(c.socket.get_executor());
  auto found = co_await resolver.async_resolve(peer.Host, std::to_string(peer.Port),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec || c.deadline.Expired()) co_return "lookup " + shown + ": " + ioText(c, ec);
  std::string last = "no addresses";
  for (const auto& entry : found) {
    error_code ignored;
    c.socket.close(ignored);
    co_await c.socket.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !c.deadline.Expired()) co_return std::nullopt;
    last = ioText(c, ec);
    if (c.deadline.Expired()) break;
  }
  co_return "dial " + shown + ": " + last;
}

// Streams body dot-stuffed, then the terminator; an error's text, or nullopt.
asio::awaitable<std::optional<std::string>> sendBody(Conn& c, const Body& body) {
  DotStuffer stuffer;
  std::string stuffed;
  stuffed.reserve(Body::kPieceSize + Body::kPieceSize / 2);
  for (uint64_t at = 0; at < body.Size();) {
    auto piece = co_await body.Read(at);
    if (!piece) co_return "read message: " + piece.error().Message();
    if (piece->empty()) co_return std::string("read message: unexpected end");
    stuffer.Feed(*piece, stuffed);
    at += piece->size();
    if (auto err = co_await writeText(c, stuffed)) co_return "write body: " + *err;
    stuffed.clear();
  }
  if (auto err = co_await writeText(c, stuffer.Tail())) co_return "write terminator: " + *err;
  co_return std::nullopt;
}

// The transaction on an open connection, filling out (one answer per
// recipient, preset by the caller to a temporary failure). Stops at the
// first failure of the whole; the caller closes the connection.
asio::awaitable<void> transact(Conn& c, const LMTPClient& client, std::string_view mailFrom,
                               const std::vector<std::string>& rcpts, const Body& body,
                               std::vector<Result>& out) {
  auto all = [&](Result r) { std::fill(out.begin(), out.end(), r); };
  auto greeting = co_await readReply(c);
  if (!greeting) co_return all(lmtpTransactionResult("read greeting: " + greeting.error(), ""));
  if (!is2xx(*greeting)) co_return all(lmtpTransactionResult("greeting", *greeting));

  if (auto err = co_await writeLine(c, "LHLO " + client.Hostname)) {
    co_return all(lmtpTransactionResult("write LHLO: " + *err, ""));
  }
  EhloOffer offer;
  auto lhlo = co_await readReply(c, &offer);
  if (!lhlo) co_return all(lmtpTransactionResult("read LHLO: " + lhlo.error(), ""));
  if (!is2xx(*lhlo)) co_return all(lmtpTransactionResult("LHLO rejected", *lhlo));

  if (auto err = co_await writeLine(
          c, mailCommand(mailFrom, static_cast<std::size_t>(body.Size()), offer, true))) {
    co_return all(lmtpTransactionResult("write MAIL: " + *err, ""));
  }
  auto mail = co_await readReply(c);
  if (!mail) co_return all(lmtpTransactionResult("read MAIL: " + mail.error(), ""));
  if (!is2xx(*mail)) co_return all(lmtpTransactionResult("MAIL failed", *mail));

  // A refused recipient is that recipient's answer; the others go on.
  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < rcpts.size(); ++i) {
    if (auto err = co_await writeLine(c, "RCPT TO:" + formatSMTPPath(rcpts[i]))) {
      co_return all(lmtpTransactionResult("write RCPT: " + *err, ""));
    }
    auto reply = co_await readReply(c);
    if (!reply) co_return all(lmtpTransactionResult("read RCPT: " + reply.error(), ""));
    if (is2xx(*reply)) {
      accepted.push_back(i);
    } else {
      out[i] = lmtpRecipientResult(rcpts[i], *reply);
    }
  }
  auto forAccepted = [&](const Result& r) {
    for (const std::size_t i : accepted) out[i] = r;
  };
  if (accepted.empty()) {
    (void)co_await writeLine(c, "QUIT");
    co_return;
  }

  if (auto err = co_await writeLine(c, "DATA")) {
    co_return forAccepted(lmtpTransactionResult("write DATA: " + *err, ""));
  }
  auto data = co_await readReply(c);
  if (!data) co_return forAccepted(lmtpTransactionResult("read DATA: " + data.error(), ""));
  if (parseSMTPCode(*data) != 354) {
    co_return forAccepted(lmtpTransactionResult("DATA not accepted", *data));
  }
  if (auto err = co_await sendBody(c, body)) {
    co_return forAccepted(lmtpTransactionResult(*err, ""));
  }
  // One reply per accepted recipient, in the order they were accepted. A
  // reply that never comes leaves that recipient, and those after it, to
  // be tried again: the peer may have delivered, so a copy may repeat,
  // but none is lost.
  for (std::size_t k = 0; k < accepted.size(); ++k) {
    auto reply = co_await readReply(c);
    if (!reply) {
      const Result lost = lmtpTransactionResult("read reply after data: " + reply.error(), "");
      for (std::size_t j = k; j < accepted.size(); ++j) out[accepted[j]] = lost;
      co_return;
    }
    out[accepted[k]] = lmtpRecipientResult(rcpts[accepted[k]], *reply);
  }
  (void)co_await writeLine(c, "QUIT");
}

}  // namespace

asio::awaitable<std::vector<Result>> LMTPClient::Deliver(std::string_view mailFrom,
                                                         const std::vector<std::string>& rcpts,
                                                         const Body& body) const {
  std::vector<Result> out(rcpts.size(), Result::Temp("lmtp: no answer"));
  if (rcpts.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex);
  c.deadline.SetAfter(Timeout > base::Duration::zero() ? Timeout : kDefaultTimeout);
  if (auto err = co_await dial(c, Peer)) {
    std::fill(out.begin(), out.end(), lmtpTransactionResult(*err, ""));
    co_return out;
  }
  co_await transact(c, *this, mailFrom, rcpts, body, out);
  c.deadline.Clear();
  error_code ignored;
  c.socket.close(ignored);
  co_return out;
}

}  // namespace postern::deliver
