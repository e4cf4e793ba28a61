// The production sender: real mail over SMTP. Forward goes through the
// forwarder (trace headers, one recipient). Immutable after construction; shared by every
// delivery task of the network thread. Outcomes are Results, never errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "deliver/client.h"
#include "outbound/sender.h"

namespace postern::base {
class BlockingPool;
class Logger;
}  // namespace postern::base

namespace postern::dkim {
class Signer;
}

namespace postern::outbound {

// How a copy is signed on its way out: the keyring of the configuration
// (null: no keys), where signing work runs (null: in place) and where its
// outcome is logged (null: nowhere).
struct Signing {
  std::shared_ptr<const dkim::Signer> Signer;
  base::BlockingPool* Pool = nullptr;
  base::Logger* Log = nullptr;
};

class Production final : public Sender {
 public:
  explicit Production(deliver::Client client, Signing signing = {})
      : client_(std::move(client)), signing_(std::move(signing)) {}

  // A copy with a dkimDomain leaves with that domain's DKIM signatures on
  // top; when signing fails it leaves unsigned, and the failure is logged
  // ("dkim_sign_failed") and counted. Each attempt signs anew, so a retry
  // carries a fresh signature made with the keys in force.
  using Sender::Forward;
  boost::asio::awaitable<deliver::Result> Forward(std::string_view hostname,
                                                  std::string_view mailFrom, std::string_view to,
                                                  const deliver::Body& body, std::string_view note,
                                                  std::string_view dkimDomain = {}) const override;

  // One transaction, one signature (see forwarder::ForwardGroup).
  boost::asio::awaitable<std::vector<deliver::Result>> ForwardGroup(
      std::string_view hostname, std::string_view mailFrom, std::string_view domain,
      const std::vector<std::string>& to, const deliver::Body& body, std::string_view note,
      std::string_view dkimDomain = {}) const override;
  // The best MX host; "" with a smarthost or when the lookup fails.
  boost::asio::awaitable<std::string> Exchanger(std::string domain) const override;

  const deliver::Client& Client() const { return client_; }

 private:
  // The signature fields for the copy, or "" (failure logged and counted).
  boost::asio::awaitable<std::string> signatureFor(std::string_view dkimDomain,
                                                   const deliver::Body& body,
                                                   std::string_view note) const;

  deliver::Client client_;
  Signing signing_;
};

// How the production sender speaks to exchangers beyond plain SMTP.
struct Options {
  bool OpportunisticTLS = false;   // upgrade with STARTTLS where it is offered
  bool DeclareExtensions = false;  // MAIL declares SIZE= and BODY=8BITMIME where offered
  // relay_host: everything goes there instead of the MX (see deliver::Smarthost).
  std::shared_ptr<const deliver::Smarthost> Relay = nullptr;
  outbound::Signing Signing{};     // DKIM keys of the configuration
};

// The sender for a configuration with real outbound mail: a Client with
// hostname, the 120 s timeout, the system's DNS resolver on ex (the network
// thread's executor) and this server's own listeners, which it never dials
// (none: no such check). Its operations must be awaited on that executor's
// thread; the sender itself may be released from any thread.
std::shared_ptr<const Sender> NewProduction(
    std::string hostname, boost::asio::any_io_executor ex,
    std::shared_ptr<const base::ListenerSet> self = nullptr, Options opts = {});

// The same with a resolver of the caller's choosing (tests, probes).
std::shared_ptr<const Sender> NewProduction(
    std::string hostname, std::shared_ptr<deliver::Resolver> resolver,
    std::shared_ptr<const base::ListenerSet> self = nullptr, Options opts = {});

}  // namespace postern::outbound
