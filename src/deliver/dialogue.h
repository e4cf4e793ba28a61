// The pieces the outbound dialogue's files share: smtp.cpp holds the
// envelope, the body and the walk over exchangers, smarthost.cpp STARTTLS
// and the smarthost's login, dial.cpp the dialling out. One connection,
// its deadline and its line I/O; failures are texts or Results, never
// exceptions. Internal to deliver.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.h"
#include "base/time.h"
#include "deliver/body.h"
#include "deliver/client.h"
#include "deliver/protocol.h"
#include "deliver/result.h"

namespace postern::deliver::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One connection with its deadline and its read buffer. The deadline closes
// the socket when it passes, so whatever step is in progress fails, on the
// TLS layer as well.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex)
      : socket(ex), deadline(ex, [this] {
          error_code ignored;
          socket.close(ignored);
        }) {}
  tcp::socket socket;
  base::Deadline deadline;
  std::string inbuf;  // bytes read past the last line, at most kMaxReplyLine
  // Set once STARTTLS has succeeded; every later byte goes through it.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
};

// Writes buffers whole on the connection's current layer.
template <class Buffers>
asio::awaitable<std::size_t> writeAll(Conn& c, const Buffers& buffers, error_code& ec) {
  if (c.tls) {
    co_return co_await asio::async_write(*c.tls, buffers,
                                         asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return co_await asio::async_write(c.socket, buffers,
                                       asio::redirect_error(asio::use_awaitable, ec));
}

// What a failed read or write of c says: "timed out" once its deadline
// has passed, else the peer's doing or the system's error.
std::string ioText(const Conn& c, const error_code& ec);

// The last line of a possibly multi-line reply; every reply is read this
// way, so a "250-" line never passes for the answer to the next command.
// Lines of a long reply are not kept, so a chatty peer costs time, not memory.
asio::awaitable<std::expected<std::string, std::string>> readFinalReply(Conn& c);

// Writes text and CR LF; an error's text, or nullopt.
asio::awaitable<std::optional<std::string>> writeLine(Conn& c, std::string text);

// writeLine for a line that carries a secret: the copy on its way out is
// wiped, and so is text.
asio::awaitable<std::optional<std::string>> writeSecret(Conn& c, std::string& text);

// What transact needs besides the connection. tls null: plain SMTP only.
struct Outgoing {
  std::string_view hostname;
  std::string_view mailFrom;
  const std::vector<std::string>& rcpts;
  std::string_view prefix;  // sent before body, stuffed with it
  const Body& body;
  asio::ssl::context* tls = nullptr;
  std::string peer;  // the exchanger's name, for SNI
  // Declare SIZE= and BODY=8BITMIME where the exchanger offers them.
  bool declareExtensions = false;
  // A smarthost: its own TLS rules and login instead of tls above.
  const Smarthost* relay = nullptr;
  // The second round after a failed handshake: no STARTTLS this time.
  bool plainRetry = false;
  // Several recipients with an outcome each: a refused RCPT is noted here
  // (by the index of its recipient) and the others go on; none: the first
  // refusal ends the dialogue.
  std::vector<std::optional<Result>>* perRcpt = nullptr;
};

// The outcome of one dialogue; handshakeFailed says the connection was
// spent on a STARTTLS that did not work, so plain text is worth a try.
struct Dialogue {
  Result result;
  bool handshakeFailed = false;
};

// One EHLO exchange; nullopt when it was accepted.
asio::awaitable<std::optional<Result>> sayEHLO(Conn& c, std::string_view hostname,
                                               bool& startTLSOffered, EhloOffer& offer);

// What one attempt at STARTTLS came to.
enum class Upgrade {
  Done,      // TLS is up; the dialogue starts again with EHLO
  Declined,  // the exchanger answered the command with something else than 220:
             // the plain dialogue goes on where it was
  Failed,    // TLS did not come up and the connection is spent
};

// verifyName: the peer's certificate must name peer (a host name or an IP
// address); the context decides whether the chain is checked at all.
asio::awaitable<Upgrade> startTLS(Conn& c, asio::ssl::context& ctx, const std::string& peer,
                                  std::string& why, bool verifyName = false);

// The smarthost's part after the first EHLO: STARTTLS as its tls mode asks
// (EHLO again after it), then the login. nullopt when the dialogue may go
// on to MAIL; otherwise how it ended.
asio::awaitable<std::optional<Dialogue>> secureRelay(Conn& c, const Outgoing& out, bool offered,
                                                     EhloOffer& offer);

struct DialError {
  std::string text;
  bool selfLoop = false;  // every address of the host is this server
};

// Opens a connection to host (a name or an IP literal) within timeout: the
// name's lookup and every one of its addresses in turn share that budget.
// Addresses that reach this server's own listeners are left out. The error
// text names the address for host names, whose addresses the detail would
// otherwise not show.
asio::awaitable<std::expected<std::shared_ptr<Conn>, DialError>> dial(
    const Client& client, const std::string& host, uint16_t port, base::Duration timeout);

}  // namespace postern::deliver::detail
