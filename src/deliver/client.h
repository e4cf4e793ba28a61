// The outbound SMTP client: groups a message's recipients by domain, finds
// each domain's exchangers and holds one plain SMTP dialogue with them on
// port 25. It never retries beyond the next exchanger and never throws: every
// outcome is a Result with exactly one flag set. A Client holds no mutable
// state, so one instance serves every delivery task of the network thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "deliver/body.h"
#include "deliver/resolver.h"
#include "deliver/result.h"
#include "message/meta.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::base {
class ListenerSet;
}

namespace postern::deliver {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(120);

// A smarthost that takes every message instead of the recipients' MX.
struct Smarthost {
  std::string Host;  // a name (looked up for addresses, not MX) or an IP address
  uint16_t Port = 587;
  // STARTTLS must be offered and succeed; otherwise the attempt is
  // Temporary and nothing goes out in clear. Off: TLS when offered, and a
  // failed handshake is retried in plain text once (without a login); a
  // copy sent so says it in its Detail.
  bool TLSRequired = true;
  // The client context for the upgrade (NewSmarthostTLS). Must be set.
  std::shared_ptr<boost::asio::ssl::context> TLS;
  // With a verifying context: the certificate must name Host.
  bool VerifyName = true;
  // AUTH PLAIN or LOGIN when Username is set, only ever under TLS.
  std::string Username;
  std::string Password;
};

struct Client {
  // The name sent with EHLO.
  std::string Hostname;
  // Dial timeout per exchanger and the deadline of one whole dialogue;
  // zero or less means kDefaultTimeout.
  base::Duration Timeout{0};
  // Answers MX and address questions. Must be set.
  std::shared_ptr<deliver::Resolver> DNS;
  // The exchangers' port: 25 in production; tests point it elsewhere.
  uint16_t Port = 25;
  // This server's own listeners: an exchanger address that reaches one of
  // them is never dialled ("mail loop: MX points back to this host"). None:
  // no such check.
  std::shared_ptr<const base::ListenerSet> Self;
  // Opportunistic TLS: when set, a dialogue whose exchanger offers STARTTLS
  // upgrades with this context (NewOpportunisticTLS); a failed handshake
  // retries that exchanger once in plain text. None: plain SMTP only.
  std::shared_ptr<boost::asio::ssl::context> OutboundTLS;
  // Declare SIZE= and BODY=8BITMIME on MAIL where the exchanger offers
  // them (server.smtp_extensions); off, MAIL carries the path alone.
  bool DeclareExtensions = false;
  // relay_host: every domain's copy goes here, and OutboundTLS is not used.
  // The refusals keep their meaning (5xx permanent, the rest temporary);
  // TLS that cannot be had as required and a failed login are temporary.
  std::shared_ptr<const Smarthost> Relay;

  // One attempt at every recipient of meta.Envelope (only MailFrom and
  // RcptTo are read). raw has CR LF line ends. meta and raw must stay alive
  // until the awaitable completes.
  boost::asio::awaitable<Result> DeliverMessage(const message::Meta& meta,
                                                std::string_view raw) const;
  // The same for the message made of prefix (lines put in front: trace,
  // signatures) and body, which is streamed: read a piece at a time and
  // dot-stuffed on the way out. The wire carries the same bytes as for raw
  // = prefix + body. A body that cannot be read is Temporary "read message:
  // <why>". All must stay alive until the awaitable completes.
  boost::asio::awaitable<Result> DeliverMessage(const message::Meta& meta,
                                                std::string_view prefix,
                                                const Body& body) const;

  // The hosts to try for domain, best first: MX hosts by preference then
  // name, trailing dot removed; the domain itself when it has no MX data;
  // the address of an address literal, never looked up. Otherwise the
  // outcome for the whole domain: Permanent "invalid domain", "domain not
  // found" or "domain does not accept mail (null MX)", or Temporary with
  // the lookup's error when the resolver failed (nothing is dialled then).
  boost::asio::awaitable<std::expected<std::vector<std::string>, Result>> LookupMXHosts(
      std::string domain) const;

  // The effective timeout (Timeout, or kDefaultTimeout when not positive).
  base::Duration EffectiveTimeout() const;

  // One transaction for several recipients at domain (or at the
  // smarthost): each recipient's own outcome, in the order of rcpts. A
  // refused RCPT is that recipient's outcome alone; the others' is the
  // transaction's. Details are labelled as DeliverMessage labels them.
  boost::asio::awaitable<std::vector<Result>> DeliverGroup(std::string domain,
                                                           std::string_view mailFrom,
                                                           const std::vector<std::string>& rcpts,
                                                           std::string_view prefix,
                                                           const Body& body) const;

  // One domain's share of DeliverMessage: walks the exchangers until one
  // accepts or refuses for good; Temporary when none is left. perRcpt:
  // see DeliverGroup (filled with the last exchanger's refusals).
  boost::asio::awaitable<Result> deliverToDomain(
      std::string domain, std::string_view mailFrom, const std::vector<std::string>& rcpts,
      std::string_view prefix, const Body& body,
      std::vector<std::optional<Result>>* perRcpt = nullptr) const;
};

// The client context of opportunistic TLS: TLS 1.2 or later, the peer's
// certificate not verified (an exchanger's certificate rarely names what
// its MX record says, and refusing would only send the mail in clear text).
// Null when OpenSSL cannot make a context.
std::shared_ptr<boost::asio::ssl::context> NewOpportunisticTLS();

// The client context towards a smarthost: TLS 1.2 or later; with verify,
// the chain must lead to a root of the system's store (or SSL_CERT_FILE /
// SSL_CERT_DIR, as OpenSSL reads them). Null when OpenSSL cannot make it.
std::shared_ptr<boost::asio::ssl::context> NewSmarthostTLS(bool verify);

}  // namespace postern::deliver
