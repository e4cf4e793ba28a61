// The outbound SMTP dialogue and the walk over a domain's exchangers. The
// coroutines only read, write and keep time: one deadline per connection
// (the watchdog closes the socket when it passes, so the step in progress
// fails as "timed out"), and every decision is a pure helper of protocol.h.
// With opportunistic TLS the dialogue upgrades after EHLO when STARTTLS is
// offered; towards a smarthost it upgrades as configured (required or may),
// checks the certificate, and logs in. Never throws; every outcome is a
// Result.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.h"
#include "base/listeners.h"
#include "base/quote.h"
#include "deliver/client.h"
#include "deliver/protocol.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::deliver {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

std::string ioText(const Conn& c, const error_code& ec) {
  if (c.deadline.Expired()) return "timed out";
  if (ec == asio::error::eof) return "connection closed";
  if (ec == asio::error::not_found) {
    return "reply line longer than " + std::to_string(kMaxReplyLine) + " bytes";
  }
  return base::Error::FromCode(ec).Message();
}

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
                                  std::string& why, bool verifyName = false) {
  if (auto err = co_await writeLine(c, "STARTTLS")) {
    why = "write STARTTLS: " + *err;
    co_return Upgrade::Failed;
  }
  auto reply = co_await readFinalReply(c);
  if (!reply) {
    why = "read STARTTLS: " + reply.error();
    co_return Upgrade::Failed;
  }
  if (parseSMTPCode(*reply) != 220) {
    why = "STARTTLS declined: " + *reply;
    co_return Upgrade::Declined;
  }
  // Whatever came with the 220 was sent before TLS and must not be read as
  // if it came through it.
  c.inbuf.clear();
  c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket, ctx);
  SSL* ssl = c.tls->native_handle();
  boost::system::error_code parse_ec;
  asio::ip::make_address(peer, parse_ec);
  // Name the exchanger (SNI) unless it is an address, as RFC 6066 asks.
  if (parse_ec && !peer.empty()) SSL_set_tlsext_host_name(ssl, peer.c_str());
  if (verifyName) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (parse_ec) {
      X509_VERIFY_PARAM_set1_host(param, peer.c_str(), peer.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, peer.c_str());
    }
  }
  error_code ec;
  co_await c.tls->async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec || c.deadline.Expired()) {
    // OpenSSL's own words say why a certificate was not taken ("self-signed
    // certificate", "hostname mismatch"); the stream error only says that.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK && !c.deadline.Expired()) {
      why = "TLS handshake: certificate not accepted: " +
            std::string(X509_verify_cert_error_string(verdict));
    } else {
      why = "TLS handshake: " + ioText(c, ec);
    }
    co_return Upgrade::Failed;
  }
  co_return Upgrade::Done;
}

// The outcome of one dialogue; handshakeFailed says the connection was
// spent on a STARTTLS that did not work, so plain text is worth a try.
struct Dialogue {
  Result result;
  bool handshakeFailed = false;
};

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

// A failed login: always temporary (the password is ours to fix; the mail
// is not at fault), with the smarthost's reply as the deciding line.
Result authRefused(const std::string& line) {
  Result r = Result::Temp("AUTH failed: " + line);
  r.Reply = line;
  r.Status = replyStatus(line);
  return r;
}

// AUTH PLAIN, or LOGIN where PLAIN is not offered; nullopt once logged in.
asio::awaitable<std::optional<Result>> login(Conn& c, const Smarthost& relay,
                                             const EhloOffer& offer) {
  if (!offer.AuthPlain && !offer.AuthLogin) {
    co_return Result::Temp("relay host offers neither AUTH PLAIN nor AUTH LOGIN");
  }
  std::vector<std::string> steps;  // each line to send; the last awaits 235
  if (offer.AuthPlain) {
    steps.push_back(authPlainCommand(relay.Username, relay.Password));
  } else {
    steps.push_back("AUTH LOGIN");
    steps.push_back(encodeBase64(relay.Username));
    steps.push_back(encodeBase64(relay.Password));
  }
  std::optional<Result> outcome;
  for (std::size_t i = 0; i < steps.size() && !outcome; ++i) {
    if (auto err = co_await writeSecret(c, steps[i])) {
      outcome = Result::Temp("write AUTH: " + *err);
      break;
    }
    auto reply = co_await readFinalReply(c);
    if (!reply) {
      outcome = Result::Temp("read AUTH: " + reply.error());
    } else if (parseSMTPCode(*reply) != (i + 1 == steps.size() ? 235 : 334)) {
      outcome = authRefused(*reply);
    }
  }
  for (auto& step : steps) OPENSSL_cleanse(step.data(), step.size());
  co_return outcome;
}

asio::awaitable<Result> sendEnvelopeAndBody(Conn& c, const Outgoing& out,
                                            const EhloOffer& offer);

// The smarthost's part after the first EHLO: STARTTLS as its tls mode asks
// (EHLO again after it), then the login. nullopt when the dialogue may go
// on to MAIL; otherwise how it ended.
asio::awaitable<std::optional<Dialogue>> secureRelay(Conn& c, const Outgoing& out, bool offered,
                                                     EhloOffer& offer) {
  const Smarthost& relay = *out.relay;
  if (offered && !out.plainRetry && relay.TLS) {
    std::string why;
    switch (co_await startTLS(c, *relay.TLS, relay.Host, why, relay.VerifyName)) {
      case Upgrade::Failed:
        // Required: the mail waits rather than go out unprotected. May: one
        // more round in plain text, as with any exchanger.
        co_return Dialogue{Result::Temp(std::move(why)), !relay.TLSRequired};
      case Upgrade::Declined:
        if (relay.TLSRequired) co_return Dialogue{Result::Temp(std::move(why))};
        break;
      case Upgrade::Done:
        if (auto failed = co_await sayEHLO(c, out.hostname, offered, offer)) {
          co_return Dialogue{*failed};
        }
        break;
    }
  } else if (relay.TLSRequired) {
    co_return Dialogue{Result::Temp("relay host " + relay.Host +
                                    " does not offer STARTTLS (relay_host.tls: required)")};
  }
  if (relay.Username.empty()) co_return std::nullopt;
  // A password is never sent in clear, whatever the tls mode says.
  if (!c.tls) {
    co_return Dialogue{Result::Temp("relay host login needs TLS; the connection has none")};
  }
  if (auto failed = co_await login(c, relay, offer)) co_return Dialogue{std::move(*failed)};
  co_return std::nullopt;
}

// One SMTP dialogue on an open connection. On any failure it simply stops:
// no RSET, no QUIT; the caller closes the connection.
asio::awaitable<Dialogue> transact(Conn& c, const Outgoing& out) {
  auto banner = co_await readFinalReply(c);
  if (!banner) {
    Result r = Result::Temp("read banner: " + banner.error());
    r.Unreachable = true;
    co_return Dialogue{std::move(r)};
  }
  if (!is2xx(*banner)) co_return Dialogue{classifyReply(*banner, "bad banner: " + *banner)};

  bool offered = false;
  EhloOffer offer;
  if (auto failed = co_await sayEHLO(c, out.hostname, offered, offer)) {
    co_return Dialogue{*failed};
  }
  if (out.relay != nullptr) {
    if (auto failed = co_await secureRelay(c, out, offered, offer)) co_return std::move(*failed);
  } else if (out.tls != nullptr && offered) {
    std::string why;
    switch (co_await startTLS(c, *out.tls, out.peer, why)) {
      case Upgrade::Failed:
        co_return Dialogue{Result::Temp(std::move(why)), true};
      case Upgrade::Done:
        // RFC 3207: what the server said before TLS is forgotten; ask again.
        if (auto failed = co_await sayEHLO(c, out.hostname, offered, offer)) {
          co_return Dialogue{*failed};
        }
        break;
      case Upgrade::Declined:
        break;
    }
  }
  Result r = co_await sendEnvelopeAndBody(c, out, offer);
  if (r.Success) r.TLS = c.tls ? SSL_get_version(c.tls->native_handle()) : "none";
  co_return Dialogue{std::move(r)};
}

// MAIL, RCPT, DATA, the body and QUIT of a dialogue that has said EHLO.
asio::awaitable<Result> sendEnvelopeAndBody(Conn& c, const Outgoing& out,
                                            const EhloOffer& offer) {
  const std::string_view mailFrom = out.mailFrom;
  const std::vector<std::string>& rcpts = out.rcpts;
  const uint64_t size = out.prefix.size() + out.body.Size();

  if (auto err = co_await writeLine(
          c, mailCommand(mailFrom, static_cast<std::size_t>(size), offer, out.declareExtensions))) {
    co_return Result::Temp("write MAIL: " + *err);
  }
  auto mail = co_await readFinalReply(c);
  if (!mail) co_return Result::Temp("read MAIL: " + mail.error());
  if (!is2xx(*mail)) co_return classifyReply(*mail, "MAIL failed: " + *mail);

  // The first refused recipient ends the dialogue; later ones are not
  // tried. With an outcome per recipient, the refused one alone is noted.
  std::optional<Result> refusedTemp;
  std::optional<Result> refusedPerm;
  size_t accepted = 0;
  for (size_t i = 0; i < rcpts.size(); ++i) {
    if (auto err = co_await writeLine(c, "RCPT TO:" + formatSMTPPath(rcpts[i]))) {
      co_return Result::Temp("write RCPT: " + *err);
    }
    auto reply = co_await readFinalReply(c);
    if (!reply) co_return Result::Temp("read RCPT: " + reply.error());
    if (!is2xx(*reply)) {
      Result refusal = classifyReply(*reply, "RCPT failed: " + *reply);
      if (out.perRcpt == nullptr) co_return refusal;
      auto& first = refusal.Permanent ? refusedPerm : refusedTemp;
      if (!first) first = refusal;
      (*out.perRcpt)[i] = std::move(refusal);
      continue;
    }
    ++accepted;
  }
  // Nobody left to send to: a temporary refusal may fare better at the
  // next exchanger.
  if (accepted == 0 && out.perRcpt != nullptr) {
    co_return refusedTemp ? std::move(*refusedTemp) : std::move(*refusedPerm);
  }

  if (auto err = co_await writeLine(c, "DATA")) co_return Result::Temp("write DATA: " + *err);
  auto data = co_await readFinalReply(c);
  if (!data) co_return Result::Temp("read DATA: " + data.error());
  if (parseSMTPCode(*data) != 354) {
    co_return classifyReply(*data, "DATA not accepted: " + *data);
  }

  // The body goes out a piece at a time, stuffed on the way: one piece and
  // its stuffed copy is all a dialogue holds, whatever the message's size.
  DotStuffer stuffer;
  std::string stuffed;
  stuffed.reserve(Body::kPieceSize + Body::kPieceSize / 2);
  stuffer.Feed(out.prefix, stuffed);
  error_code ec;
  for (uint64_t at = 0; at < out.body.Size() || !stuffed.empty();) {
    if (at < out.body.Size()) {
      auto piece = co_await out.body.Read(at);
      if (!piece) co_return Result::Temp("read message: " + piece.error().Message());
      if (piece->empty()) co_return Result::Temp("read message: unexpected end");
      stuffer.Feed(*piece, stuffed);
      at += piece->size();
    }
    co_await writeAll(c, asio::buffer(stuffed), ec);
    if (ec || c.deadline.Expired()) co_return Result::Temp("write body: " + ioText(c, ec));
    stuffed.clear();
  }
  // The missing final CR LF and the terminator in one write; a failure is
  // charged to the part the peer had not taken yet.
  const std::string_view tail = stuffer.Tail();
  const std::size_t crlf = tail.size() - 3;
  std::size_t sent = co_await writeAll(c, asio::buffer(tail), ec);
  if (ec || c.deadline.Expired()) {
    std::string why = ioText(c, ec);
    if (sent < crlf) co_return Result::Temp("write CRLF: " + why);
    co_return Result::Temp("write terminator: " + why);
  }

  auto end = co_await readFinalReply(c);
  if (!end) co_return Result::Temp("read end DATA: " + end.error());
  if (!is2xx(*end)) co_return classifyReply(*end, "message rejected: " + *end);

  // The message is accepted; QUIT's reply carries nothing we would act on.
  if (auto err = co_await writeLine(c, "QUIT")) {
    co_return Result::Ok("delivered; QUIT failed: " + *err);
  }
  co_return Result::Ok("delivered: " + *end);
}

constexpr std::string_view kSelfLoop = "mail loop: MX points back to this host";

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
    const Client& client, const std::string& host, uint16_t port, base::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto budget_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

  std::vector<asio::ip::address> addrs;
  error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  const bool is_literal = !parse_ec;
  if (is_literal) {
    addrs.push_back(literal);
  } else if (!client.DNS) {
    co_return std::unexpected(DialError{"lookup " + host + ": no resolver"});
  } else {
    auto found = co_await client.DNS->LookupHost(host, timeout);
    if (!found) co_return std::unexpected(DialError{found.error().Message()});
    addrs = std::move(*found);
    if (addrs.empty()) co_return std::unexpected(DialError{"lookup " + host + ": no addresses"});
  }
  // Our own listener would take the message back into our own queue, and
  // round it would go.
  if (client.Self) {
    std::erase_if(addrs, [&](const asio::ip::address& a) {
      return client.Self->Reaches(a, port);
    });
    if (addrs.empty()) co_return std::unexpected(DialError{std::string(kSelfLoop), true});
  }

  std::string first_error;
  for (const auto& addr : addrs) {
    auto left = budget_end - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (first_error.empty()) first_error = "timed out";
      break;
    }
    auto c = std::make_shared<Conn>(ex);
    c->deadline.SetAfter(left);
    error_code ec;
    tcp::endpoint ep(addr, port);
    co_await c->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !c->deadline.Expired()) {
      c->deadline.Clear();
      co_return c;
    }
    std::string why = ioText(*c, ec);
    if (!is_literal) why = dialAddress(addr.to_string(), port) + ": " + why;
    if (first_error.empty()) first_error = std::move(why);
  }
  co_return std::unexpected(DialError{first_error});
}

// One exchanger: dial, hold the dialogue, close. When STARTTLS was agreed
// but TLS did not come up, one more round in plain text: a broken TLS stack
// at the exchanger must not keep mail from it.
asio::awaitable<Result> tryExchanger(const Client& client, const std::string& host,
                                     uint16_t port, const Outgoing& first) {
  const auto timeout = client.EffectiveTimeout();
  Outgoing out = first;
  Result r;
  std::string handshake;  // why TLS failed before a plain round
  for (int round = 0; round < 2; ++round) {
    auto conn = co_await dial(client, host, port, timeout);
    if (!conn) {
      const DialError& err = conn.error();
      Result failed = Result::Temp(err.selfLoop ? err.text
                                                : "connect " + dialAddress(host, port) + ": " +
                                                      err.text);
      failed.Unreachable = !err.selfLoop;
      co_return failed;
    }
    auto& c = **conn;
    c.deadline.SetAfter(std::chrono::duration_cast<Clock::duration>(timeout));
    Dialogue d = co_await transact(c, out);
    c.deadline.Clear();
    error_code ignored;
    c.socket.close(ignored);
    r = std::move(d.result);
    if (!d.handshakeFailed) break;
    handshake = r.Detail;
    out.tls = nullptr;
    out.plainRetry = true;
  }
  // The operator asked for TLS towards the smarthost where it can be had:
  // a copy that went without it after all says so in its log line.
  if (r.Success && out.relay != nullptr && !handshake.empty()) {
    r.Detail += "; sent in plain text after " + handshake;
  }
  co_return r;
}

}  // namespace

base::Duration Client::EffectiveTimeout() const {
  return Timeout > base::Duration::zero() ? Timeout : kDefaultTimeout;
}

asio::awaitable<std::expected<std::vector<std::string>, Result>> Client::LookupMXHosts(
    std::string domain) const {
  const Destination dest = parseDestination(domain);
  if (dest.kind == Destination::Kind::Invalid) {
    co_return std::unexpected(Result::Perm("invalid domain"));
  }
  if (dest.kind == Destination::Kind::Literal) co_return std::vector<std::string>{dest.host};
  if (!DNS) co_return std::vector<std::string>{domain};
  auto records = co_await DNS->LookupMX(domain, EffectiveTimeout());
  if (!records) {
    if (records.error().Is(ErrDomainNotFound)) {
      co_return std::unexpected(Result::Perm("domain not found"));
    }
    // A resolver that fails or does not answer says nothing about where the
    // mail should go: dialling the domain's own address would be a guess.
    co_return std::unexpected(Result::Temp(records.error().Message()));
  }
  if (records->empty()) co_return std::vector<std::string>{domain};
  MXHosts mx = orderMXRecords(std::move(*records));
  if (mx.Hosts.empty()) {
    co_return std::unexpected(Result::Perm("domain does not accept mail (null MX)"));
  }
  co_return std::move(mx.Hosts);
}

asio::awaitable<Result> Client::deliverToDomain(
    std::string domain, std::string_view mailFrom, const std::vector<std::string>& rcpts,
    std::string_view prefix, const Body& body,
    std::vector<std::optional<Result>>* perRcpt) const {
  if (hasLineBreak(mailFrom)) co_return Result::Perm("invalid address " + base::Quote(mailFrom));
  for (const auto& rcpt : rcpts) {
    if (hasLineBreak(rcpt)) co_return Result::Perm("invalid address " + base::Quote(rcpt));
  }

  // A smarthost takes the place of the domain's exchangers: one host, its
  // own port and TLS rules, no MX question asked.
  std::vector<std::string> hosts;
  uint16_t port = Port;
  if (Relay) {
    hosts.push_back(Relay->Host);
    port = Relay->Port;
  } else {
    auto found = co_await LookupMXHosts(domain);
    if (!found) co_return std::move(found.error());
    hosts = std::move(*found);
  }

  // Every exchanger failed for now: the last one's failure, reply and all.
  Result last = Result::Temp("");
  bool unreachable = !hosts.empty();
  for (const auto& host : hosts) {
    // A named local, not a temporary: g++ 12 mishandles temporaries passed
    // to a coroutine inside a co_await expression.
    Outgoing out{Hostname, mailFrom, rcpts, prefix, body, OutboundTLS.get(), host,
                 DeclareExtensions};
    out.relay = Relay.get();
    // Each exchanger is asked about every recipient afresh.
    if (perRcpt != nullptr) perRcpt->assign(rcpts.size(), std::nullopt);
    out.perRcpt = perRcpt;
    Result r = co_await tryExchanger(*this, host, port, out);
    if (r.Success || r.Permanent) co_return r;
    unreachable = unreachable && r.Unreachable;
    last = std::move(r);
  }
  Result r = Result::Temp(last.Detail.empty() ? "no mx hosts responded" : last.Detail);
  r.Reply = std::move(last.Reply);
  r.Status = std::move(last.Status);
  r.Unreachable = unreachable;
  co_return r;
}

asio::awaitable<Result> Client::DeliverMessage(const message::Meta& meta,
                                               std::string_view raw) const {
  const Body body = Body::Memory(raw);
  co_return co_await DeliverMessage(meta, {}, body);
}

asio::awaitable<Result> Client::DeliverMessage(const message::Meta& meta,
                                               std::string_view prefix,
                                               const Body& body) const {
  static const std::vector<std::string> kNone;
  const auto& rcpts = meta.Envelope.RcptTo ? *meta.Envelope.RcptTo : kNone;
  if (rcpts.empty()) co_return Result::Perm("empty recipient list");
  // An address with a line break would smuggle commands into the dialogue.
  if (hasLineBreak(meta.Envelope.MailFrom)) {
    co_return Result::Perm("invalid address " + base::Quote(meta.Envelope.MailFrom));
  }
  for (const auto& rcpt : rcpts) {
    if (hasLineBreak(rcpt)) co_return Result::Perm("invalid address " + base::Quote(rcpt));
  }
  auto groups = groupByDomain(rcpts);
  if (groups.empty()) co_return Result::Perm("no routable recipient domains");

  // Every domain is attempted whatever happened to the others; the worst
  // outcome decides the flag.
  bool permanent = false;
  bool temporary = false;
  std::string detail;
  // The first failure of each kind: the reply and status that decided it.
  Result firstPermanent;
  Result firstTemporary;
  std::string tls;  // the weakest protocol any domain's copy travelled over
  for (const auto& g : groups) {
    Result r = co_await deliverToDomain(g.Domain, meta.Envelope.MailFrom, g.Rcpts, prefix, body);
    if (r.Permanent && !permanent) firstPermanent = r;
    if (r.Temporary && !temporary) firstTemporary = r;
    permanent = permanent || r.Permanent;
    temporary = temporary || r.Temporary;
    if (tls.empty() || r.TLS == "none" || (tls != "none" && r.TLS < tls)) tls = r.TLS;
    if (!detail.empty()) detail += "; ";
    // Named after who answered: with a smarthost that is the smarthost,
    // whatever domain the recipients are in.
    detail += "[" + (Relay ? Relay->Host : g.Domain) + "] " + r.Detail;
  }
  Result out = permanent   ? Result::Perm(std::move(detail))
               : temporary ? Result::Temp(std::move(detail))
                           : Result::Ok(std::move(detail));
  Result& decided = permanent ? firstPermanent : firstTemporary;
  out.Reply = std::move(decided.Reply);
  out.Status = std::move(decided.Status);
  out.Unreachable = out.Temporary && decided.Unreachable;
  if (out.Success) out.TLS = std::move(tls);
  co_return out;
}

asio::awaitable<std::vector<Result>> Client::DeliverGroup(std::string domain,
                                                          std::string_view mailFrom,
                                                          const std::vector<std::string>& rcpts,
                                                          std::string_view prefix,
                                                          const Body& body) const {
  std::vector<std::optional<Result>> refused(rcpts.size());
  const std::string label = "[" + (Relay ? Relay->Host : domain) + "] ";
  Result r = co_await deliverToDomain(domain, mailFrom, rcpts, prefix, body, &refused);
  std::vector<Result> out;
  out.reserve(rcpts.size());
  for (auto& own : refused) {
    Result each = own ? std::move(*own) : r;
    // Labelled as a copy of its own would be (DeliverMessage).
    each.Detail = label + each.Detail;
    if (!each.Success) each.TLS.clear();
    out.push_back(std::move(each));
  }
  co_return out;
}

std::shared_ptr<asio::ssl::context> NewSmarthostTLS(bool verify) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (verify) {
      error_code ec;
      ctx->set_default_verify_paths(ec);  // without roots, every chain fails: safe
      ctx->set_verify_mode(asio::ssl::verify_peer);
    } else {
      ctx->set_verify_mode(asio::ssl::verify_none);
    }
    return ctx;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<asio::ssl::context> NewOpportunisticTLS() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(asio::ssl::verify_none);
    return ctx;
  } catch (const std::exception&) {
    return nullptr;  // OpenSSL could not make a context: plain SMTP
  }
}

}  // namespace postern::deliver
