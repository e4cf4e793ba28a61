// The DKIM key routes and the DNS check of the API:
//   POST   /v1/domains/<domain>/dkim             a new key ({"selector", "algorithm"}, both
//                                                optional); the reply shows its record
//   DELETE /v1/domains/<domain>/dkim/<selector>  a key entry removed
//   POST   /v1/domains/<domain>/dkim/<selector>/activate
//                                                a pending key signs, the one it
//                                                replaces retires; refused (409)
//                                                while DNS does not show its record,
//                                                unless {"force": true}
//   GET    /v1/dns-check                         the DNS hints beside what DNS answers now
// Key making and removal run on the blocking pool (an RSA key takes a
// moment); the private key is never part of a reply. The DNS check runs on
// the network thread through the server's own resolver, bounded in time.
#include <optional>
#include <string>
#include <utility>

#include "base/blocking.h"
#include "base/quote.h"
#include "config/config.h"
#include "control/dkim_activate.h"
#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"
#include "web/reply.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::controlapi {

boost::asio::awaitable<std::optional<Server::Hints>> Server::currentHints() const {
  const auto& loaded = ctl_->Loaded();
  const config::Loaded::View view = loaded ? loaded->Current() : config::Loaded::View{};
  if (!view.Config) co_return std::nullopt;
  const auto domains = currentLocalDomains(view.Root.get(), view.Config.get());
  // The key files are read only when some domain names keys.
  control::DKIMHints dkim;
  if (view.Root) {
    dkim = co_await base::RunBlocking(*pool_, [&view] { return control::ReadDKIMHints(*view.Root); });
  }
  Hints out;
  out.Hostname = view.Config->Hostname;
  out.Records = control::BootstrapDNSRecords(out.Hostname, domains, dkim);
  out.Config = view.Config;
  co_return out;
}

boost::asio::awaitable<web::Response> Server::handleDKIM(const web::Request& req,
                                                         std::string domain,
                                                         std::string selector) const {
  if (domain.find('/') != std::string::npos) {
    co_return web::PlainError(400, "\"/\" is not allowed in a domain name");
  }
  if (req.Method == "POST" && selector.empty()) {
    const auto body = decodeDKIMRequest(req.Body);
    if (!body) co_return web::PlainError(400, body.error().Message());
    auto made = co_await base::RunBlocking(
        *pool_, [&] { return ctl_->MakeDKIMKey(domain, body->Selector, body->Algorithm); });
    if (!made) co_return web::PlainError(statusCodeForControlErr(made.error()), made.error().Message());
    co_return web::JSONReply(201, dkimKeyJSON(*made));
  }
  if (req.Method == "DELETE" && !selector.empty()) {
    if (selector.find('/') != std::string::npos) {
      co_return web::PlainError(400, "\"/\" is not allowed in a selector");
    }
    const base::Status st =
        co_await base::RunBlocking(*pool_, [&] { return ctl_->RemoveDKIMKey(domain, selector); });
    if (!st) co_return web::PlainError(statusCodeForControlErr(st.error()), st.error().Message());
    co_return web::JSONReply(200, dkimSelectorJSON(base::ToLower(domain), selector));
  }
  if (req.Method == "POST" && selector.ends_with("/activate")) {
    selector.resize(selector.size() - std::string_view("/activate").size());
    if (selector.empty() || selector.find('/') != std::string::npos) {
      co_return web::PlainError(400, "\"/\" is not allowed in a selector");
    }
    const auto force = decodeDKIMActivate(req.Body);
    if (!force) co_return web::PlainError(400, force.error().Message());
    const base::Status st = co_await control::ActivateDKIMKeyChecked(ctl_, *pool_, dns_, domain,
                                                                     selector, *force);
    if (!st) co_return web::PlainError(statusCodeForControlErr(st.error()), st.error().Message());
    co_return web::JSONReply(200, dkimSelectorJSON(base::ToLower(domain), selector));
  }
  co_return web::PlainError(405, "method not allowed");
}

boost::asio::awaitable<web::Response> Server::handleDNSCheck(const web::Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") {
    co_return web::PlainError(405, "method not allowed");
  }
  auto hints = co_await currentHints();
  if (!hints) co_return web::PlainError(500, "no configuration");
  if (!dns_) co_return web::PlainError(503, "no resolver");
  auto live = co_await dns_->Check(hints->Hostname, hints->Records,
                                   control::PublicListenAddresses(*hints->Config));
  co_return web::JSONReply(200, dnsCheckJSON(hints->Hostname, live));
}

}  // namespace postern::controlapi
