// The production sender: forwards through the forwarder (trace headers,
// one recipient, DKIM signatures on top). Holds only the immutable Client
// and keyring; outcomes are the client's Results.
#include "outbound/production.h"

#include "forwarder/forward.h"

namespace postern::outbound {

boost::asio::awaitable<deliver::Result> Production::Forward(std::string_view hostname,
                                                            std::string_view mailFrom,
                                                            std::string_view to,
                                                            const deliver::Body& body,
                                                            std::string_view note,
                                                            std::string_view dkimDomain) const {
  std::string signature;
  if (!dkimDomain.empty()) signature = co_await signatureFor(dkimDomain, body, note);
  co_return co_await forwarder::Forward(client_, hostname, mailFrom, to, body, signature);
}

boost::asio::awaitable<std::vector<deliver::Result>> Production::ForwardGroup(
    std::string_view hostname, std::string_view mailFrom, std::string_view domain,
    const std::vector<std::string>& to, const deliver::Body& body, std::string_view note,
    std::string_view dkimDomain) const {
  std::string signature;
  if (!dkimDomain.empty()) signature = co_await signatureFor(dkimDomain, body, note);
  co_return co_await forwarder::ForwardGroup(client_, hostname, mailFrom, domain, to, body,
                                             signature);
}

boost::asio::awaitable<std::string> Production::Exchanger(std::string domain) const {
  if (client_.Relay) co_return std::string();
  auto hosts = co_await client_.LookupMXHosts(std::move(domain));
  if (!hosts || hosts->empty()) co_return std::string();
  co_return hosts->front();
}

std::shared_ptr<const Sender> NewProduction(std::string hostname,
                                            boost::asio::any_io_executor ex,
                                            std::shared_ptr<const base::ListenerSet> self,
                                            Options opts) {
  return NewProduction(std::move(hostname), deliver::NewAresResolver(std::move(ex)),
                       std::move(self), opts);
}

std::shared_ptr<const Sender> NewProduction(std::string hostname,
                                            std::shared_ptr<deliver::Resolver> resolver,
                                            std::shared_ptr<const base::ListenerSet> self,
                                            Options opts) {
  deliver::Client client;
  client.DeclareExtensions = opts.DeclareExtensions;
  client.Hostname = std::move(hostname);
  client.Timeout = deliver::kDefaultTimeout;
  client.DNS = std::move(resolver);
  client.Self = std::move(self);
  if (opts.OpportunisticTLS) client.OutboundTLS = deliver::NewOpportunisticTLS();
  client.Relay = std::move(opts.Relay);
  return std::make_shared<const Production>(std::move(client), std::move(opts.Signing));
}

}  // namespace postern::outbound
