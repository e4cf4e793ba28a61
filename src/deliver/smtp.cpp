// The outbound SMTP dialogue and the walk over a domain's exchangers. The
// coroutines only read, write and keep time: one deadline per connection
// (the watchdog closes the socket when it passes, so the step in progress
// fails as "timed out"), and every decision is a pure helper of protocol.h.
// With opportunistic TLS the dialogue upgrades after EHLO when STARTTLS is
// offered; towards a smarthost it upgrades as configured (smarthost.cpp).
// Never throws; every outcome is a Result.
#include <openssl/ssl.h>

#include <chrono>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "base/quote.h"
#include "deliver/client.h"
#include "deliver/dialogue.h"
#include "deliver/protocol.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::deliver {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;

asio::awaitable<Result> sendEnvelopeAndBody(Conn& c, const Outgoing& out,
                                            const EhloOffer& offer);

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

}  // namespace postern::deliver
