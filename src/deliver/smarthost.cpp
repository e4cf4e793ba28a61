// STARTTLS, and what a smarthost asks beyond it: TLS as its mode says
// (required or may), its certificate checked, and the login; see
// dialogue.h. Secrets sent are wiped from memory once written. The TLS
// contexts of client.h are made here too.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <utility>

#include "deliver/dialogue.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::deliver {

namespace detail {

// verifyName: the peer's certificate must name peer (a host name or an IP
// address); the context decides whether the chain is checked at all.
asio::awaitable<Upgrade> startTLS(Conn& c, asio::ssl::context& ctx, const std::string& peer,
                                  std::string& why, bool verifyName) {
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

namespace {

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

}  // namespace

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

}  // namespace detail

std::shared_ptr<boost::asio::ssl::context> NewSmarthostTLS(bool verify) {
  try {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (verify) {
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);  // without roots, every chain fails: safe
      ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    } else {
      ctx->set_verify_mode(boost::asio::ssl::verify_none);
    }
    return ctx;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<boost::asio::ssl::context> NewOpportunisticTLS() {
  try {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(boost::asio::ssl::verify_none);
    return ctx;
  } catch (const std::exception&) {
    return nullptr;  // OpenSSL could not make a context: plain SMTP
  }
}

}  // namespace postern::deliver
