// The connection's line I/O and the EHLO exchange; see dialogue.h. Every
// reply is read whole, its last line deciding; every wait ends at the
// connection's deadline.
#include <openssl/crypto.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>

#include "deliver/dialogue.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::deliver::detail {

namespace {

// One reply line without its CR LF. A partial line at end of stream is an
// error and is dropped; so is a line too long to buffer.
asio::awaitable<std::expected<std::string, std::string>> readLine(Conn& c) {
  error_code ec;
  auto buffer = asio::dynamic_buffer(c.inbuf, kMaxReplyLine);
  std::size_t n = c.tls ? co_await asio::async_read_until(
                              *c.tls, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec))
                        : co_await asio::async_read_until(
                              c.socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec || c.deadline.Expired()) co_return std::unexpected(ioText(c, ec));
  std::string line(trimLineEnd(std::string_view(c.inbuf).substr(0, n)));
  c.inbuf.erase(0, n);
  co_return line;
}

// The last line of the EHLO reply, and what its lines offer.
struct EHLOReply {
  std::string last;
  bool startTLS = false;
  EhloOffer offer;
};

asio::awaitable<std::expected<EHLOReply, std::string>> readEHLO(Conn& c) {
  EHLOReply out;
  bool first = true;
  while (true) {
    auto line = co_await readLine(c);
    if (!line) co_return std::unexpected(line.error());
    if (ehloLineOffers(*line, "STARTTLS")) out.startTLS = true;
    // The first line, the greeting, names a host, not an extension.
    if (!first) noteEhloLine(*line, out.offer);
    first = false;
    if (isFinalReplyLine(*line)) {
      out.last = std::move(*line);
      co_return out;
    }
  }
}

}  // namespace

std::string ioText(const Conn& c, const error_code& ec) {
  if (c.deadline.Expired()) return "timed out";
  if (ec == asio::error::eof) return "connection closed";
  if (ec == asio::error::not_found) {
    return "reply line longer than " + std::to_string(kMaxReplyLine) + " bytes";
  }
  return base::Error::FromCode(ec).Message();
}

// The last line of a possibly multi-line reply; every reply is read this
// way, so a "250-" line never passes for the answer to the next command.
// Lines of a long reply are not kept, so a chatty peer costs time, not memory.
asio::awaitable<std::expected<std::string, std::string>> readFinalReply(Conn& c) {
  while (true) {
    auto line = co_await readLine(c);
    if (!line || isFinalReplyLine(*line)) co_return line;
  }
}

// Writes text and CR LF; an error's text, or nullopt.
asio::awaitable<std::optional<std::string>> writeLine(Conn& c, std::string text) {
  text += "\r\n";
  error_code ec;
  co_await writeAll(c, asio::buffer(text), ec);
  if (ec || c.deadline.Expired()) co_return ioText(c, ec);
  co_return std::nullopt;
}

// writeLine for a line that carries a secret: the copy on its way out is
// wiped, and so is text.
asio::awaitable<std::optional<std::string>> writeSecret(Conn& c, std::string& text) {
  text += "\r\n";
  error_code ec;
  co_await writeAll(c, asio::buffer(text), ec);
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  if (ec || c.deadline.Expired()) co_return ioText(c, ec);
  co_return std::nullopt;
}

// One EHLO exchange; nullopt when it was accepted.
asio::awaitable<std::optional<Result>> sayEHLO(Conn& c, std::string_view hostname,
                                               bool& startTLSOffered, EhloOffer& offer) {
  if (auto err = co_await writeLine(c, "EHLO " + std::string(hostname))) {
    co_return Result::Temp("write EHLO: " + *err);
  }
  auto ehlo = co_await readEHLO(c);
  if (!ehlo) co_return Result::Temp("read EHLO: " + ehlo.error());
  if (!is2xx(ehlo->last)) co_return classifyReply(ehlo->last, "EHLO rejected: " + ehlo->last);
  startTLSOffered = ehlo->startTLS;
  offer = ehlo->offer;
  co_return std::nullopt;
}

}  // namespace postern::deliver::detail
