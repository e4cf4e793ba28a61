// The API's request handlers: request in, response out. The guard runs
// first; every call into the control service goes to the blocking pool,
// since a change compiles, writes and flushes a file and may wait for
// another change. Failures are plain-text replies with a status code.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "base/blocking.h"
#include "base/context.h"
#include "config/config.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"
#include "web/reply.h"

namespace postern::controlapi {

// The closures handed to RunBlocking below capture by reference only: the
// coroutine's locals outlive the wait, while g++ 12 destroys a by-value
// capture of a co_await's temporary closure twice (a shared_ptr captured so
// freed the service under a live request).

namespace {

constexpr std::string_view kDomainsPrefix = "/v1/domains/";
constexpr std::string_view kMailboxesPrefix = "/v1/mailboxes/";
constexpr std::string_view kAliasesPrefix = "/v1/aliases/";

web::Response controlError(const base::Error& err) {
  return web::PlainError(statusCodeForControlErr(err), err.Message());
}

web::Response editError(const base::Error& err) {
  return web::PlainError(statusCodeForEditErr(err), err.Message());
}

// A name or address in a path may not hold "/": an encoded one would reach
// the mailbox store as a directory separator.
std::optional<web::Response> slashRefused(const std::string& name, std::string_view what) {
  if (name.find('/') == std::string::npos) return std::nullopt;
  return web::PlainError(400, "\"/\" is not allowed in " + std::string(what));
}

web::Response methodNotAllowed() { return web::PlainError(405, "method not allowed"); }

}  // namespace

Server::Server(std::shared_ptr<control::Service> ctl, base::Logger* log, std::string token,
               base::BlockingPool& pool, base::Context& ctx,
               std::shared_ptr<control::DNSChecker> dns, limits::UserCounts* sendingCounts)
    : ctl_(std::move(ctl)),
      log_(log),
      token_(std::move(token)),
      pool_(&pool),
      ctx_(&ctx),
      dns_(std::move(dns)),
      sendingCounts_(sendingCounts) {}

web::Mux Server::Routes() const {
  web::Mux mux;
  // The routes are fixed and their patterns valid: registering cannot fail.
  (void)mux.Handle("/healthz", web::Sync([](const web::Request&) {
    return web::JSONReply(200, healthJSON());
  }));
  const auto route = [this](auto member) {
    return wrapAuth([this, member](const web::Request& req) { return (this->*member)(req); });
  };
  (void)mux.Handle("/v1/status", route(&Server::handleStatus));
  (void)mux.Handle("/v1/dns-hints", route(&Server::handleDNSHints));
  (void)mux.Handle("/v1/dns-check", route(&Server::handleDNSCheck));
  // /v1/domains and /v1/mailboxes without their slash keep the redirect the
  // multiplexer gives a subtree's root, whatever the method: the lists are
  // at the paths with the slash. /v1/aliases is new and lists either way.
  (void)mux.Handle(kDomainsPrefix, route(&Server::handleDomains));
  (void)mux.Handle(kMailboxesPrefix, route(&Server::handleMailboxes));
  (void)mux.Handle("/v1/aliases", listOrRedirect(route(&Server::handleList)));
  (void)mux.Handle(kAliasesPrefix, route(&Server::handleAliases));
  (void)mux.Handle("/v1/runtime/apply", route(&Server::handleRuntimeApply));
  const auto switched = [this](bool config::Config::*on, auto member) {
    return wrapSwitched(on,
                        [this, member](const web::Request& req) { return (this->*member)(req); });
  };
  (void)mux.Handle("/v1/queue", switched(&config::Config::QueueAdmin, &Server::handleQueueList));
  (void)mux.Handle("/v1/queue/", switched(&config::Config::QueueAdmin, &Server::handleQueueItem));
  (void)mux.Handle("/metrics", switched(&config::Config::Metrics, &Server::handleMetrics));
  return mux;
}

// GET lists (behind the guard, in list); any other method gets the
// redirect to the path with its slash that the multiplexer gives a
// subtree's root, so the routes below it answer as they always have.
web::Handler Server::listOrRedirect(web::Handler list) const {
  return [this, list = std::move(list)](const web::Request& req) { return listRoute(list, req); };
}

boost::asio::awaitable<web::Response> Server::listRoute(web::Handler list,
                                                        const web::Request& req) const {
  if (req.Method == "GET") co_return co_await list(req);
  std::string location = req.RawPath + "/";
  if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
  co_return web::RedirectReply(301, location);
}

web::Handler Server::wrapAuth(web::Handler next) const {
  // Not a coroutine itself: a coroutine lambda would keep reading its
  // captures from a closure that whoever copied the handler may drop.
  return [this, next = std::move(next)](const web::Request& req) { return guard(next, req); };
}

boost::asio::awaitable<web::Response> Server::guard(web::Handler next,
                                                    const web::Request& req) const {
  if (!remoteIsLoopback(req.RemoteAddr)) co_return web::PlainError(403, "forbidden");
  std::optional<std::string_view> authorization;
  std::string first;
  if (req.Header.Has("Authorization")) {
    first = req.Header.Get("Authorization");
    authorization = first;
  }
  if (!tokenAccepted(authorization, token_)) co_return web::PlainError(401, "unauthorized");
  co_return co_await next(req);
}

boost::asio::awaitable<web::Response> Server::handleStatus(const web::Request&) const {
  // One snapshot for the counts, the host name and the domain lists; the
  // DKIM keys it names are read with it, on the pool.
  struct Taken {
    control::Service::StatusView view;
    control::DKIMHints dkim;
  };
  auto taken = co_await base::RunBlocking(*pool_, [this] {
    Taken t{ctl_->StatusWithView(), {}};
    if (t.view.View.Root) t.dkim = control::ReadDKIMHints(*t.view.View.Root);
    return t;
  });
  const auto& view = taken.view;
  std::string hostname;
  std::vector<std::string> domains;
  std::vector<control::DNSRecord> hints;
  if (view.View.Config) {
    hostname = view.View.Config->Hostname;
    domains = currentLocalDomains(view.View.Root.get(), view.View.Config.get());
    hints = control::BootstrapDNSRecords(hostname, domains, taken.dkim);
  }
  co_return web::JSONReply(200, statusJSON(view.Status, hostname, domains, hints));
}

boost::asio::awaitable<web::Response> Server::handleDNSHints(const web::Request&) const {
  auto hints = co_await currentHints();
  if (!hints) co_return web::PlainError(500, "no configuration");
  co_return web::JSONReply(200, dnsHintsJSON(hints->Hostname, hints->Records));
}

// The document as it stands, saved changes included (the running engine
// may still be behind until an apply). A snapshot: no lock is needed.
boost::asio::awaitable<web::Response> Server::handleList(const web::Request& req) const {
  if (req.Method != "GET") co_return methodNotAllowed();
  const auto& loaded = ctl_->Loaded();
  const auto root = loaded ? loaded->CurrentRoot() : nullptr;
  if (!root) co_return web::PlainError(500, "no configuration");
  std::string_view path = req.Path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path == "/v1/domains") co_return web::JSONReply(200, domainsJSON(*root));
  if (path == "/v1/mailboxes") co_return web::JSONReply(200, mailboxesJSON(*root));
  co_return web::JSONReply(200, aliasesJSON(*root));
}

boost::asio::awaitable<web::Response> Server::handleDomains(const web::Request& req) const {
  const std::string name = pathRemainder(req.Path, kDomainsPrefix);
  // POST /v1/domains/<domain>/dkim, DELETE .../dkim/<selector> and POST
  // .../dkim/<selector>/activate: the domain's DKIM keys. Every other
  // request for such a path is answered as it always was.
  const size_t at = name.find("/dkim");
  const bool keyPath = at != std::string::npos;
  const bool makeKey = keyPath && at + 5 == name.size() && req.Method == "POST";
  const bool dropKey =
      keyPath && at + 5 < name.size() && name[at + 5] == '/' && req.Method == "DELETE";
  const bool activateKey = keyPath && at + 5 < name.size() && name[at + 5] == '/' &&
                           name.ends_with("/activate") && req.Method == "POST";
  if (makeKey || dropKey || activateKey) {
    // (No ?: inside the co_await's arguments: g++ 12 mishandles it.)
    std::string selector;
    if (at + 5 < name.size()) selector = name.substr(at + 6);
    co_return co_await handleDKIM(req, name.substr(0, at), std::move(selector));
  }
  if (req.Method == "GET" && name.empty()) co_return co_await handleList(req);
  if (req.Method != "DELETE") co_return co_await handleDomainUpsert(req);
  if (auto refused = slashRefused(name, "a domain name")) co_return std::move(*refused);
  const base::Status st = co_await base::RunBlocking(
      *pool_, [&] { return ctl_->DeleteDomain(name, control::InUse::Refuse); });
  if (!st) co_return editError(st.error());
  co_return web::JSONReply(200, deletedJSON(name));
}

boost::asio::awaitable<web::Response> Server::handleMailboxes(const web::Request& req) const {
  const std::string address = pathRemainder(req.Path, kMailboxesPrefix);
  if (req.Method == "GET" && address.empty()) co_return co_await handleList(req);
  if (req.Method == "POST" && (address.ends_with("/suspend") || address.ends_with("/resume"))) {
    co_return co_await handleSending(req, address);
  }
  if (req.Method != "DELETE") co_return co_await handleMailboxUpsert(req);
  if (auto refused = slashRefused(address, "a mailbox address")) co_return std::move(*refused);
  const base::Status st = co_await base::RunBlocking(
      *pool_, [&] { return ctl_->DeleteMailbox(address, control::InUse::Refuse); });
  if (!st) co_return editError(st.error());
  co_return web::JSONReply(200, deletedJSON(address));
}

boost::asio::awaitable<web::Response> Server::handleAliases(const web::Request& req) const {
  const std::string address = pathRemainder(req.Path, kAliasesPrefix);
  if (req.Method == "GET" && address.empty()) co_return co_await handleList(req);
  if (req.Method == "PUT") co_return co_await handleAliasUpsert(req);
  if (req.Method != "DELETE") co_return methodNotAllowed();
  if (auto refused = slashRefused(address, "an alias address")) co_return std::move(*refused);
  const base::Status st =
      co_await base::RunBlocking(*pool_, [&] { return ctl_->DeleteAlias(address); });
  if (!st) co_return editError(st.error());
  co_return web::JSONReply(200, deletedJSON(address));
}

// Like the other upserts: add, and on a duplicate replace the destinations.
boost::asio::awaitable<web::Response> Server::handleAliasUpsert(const web::Request& req) const {
  const std::string address = pathRemainder(req.Path, kAliasesPrefix);
  if (auto refused = slashRefused(address, "an alias address")) co_return std::move(*refused);
  const auto body = decodeAliasRequest(req.Body);
  if (!body) co_return web::PlainError(400, body.error().Message());
  const base::Status st = co_await base::RunBlocking(*pool_, [&] {
    auto added = ctl_->AddAlias(config::AliasYAML{address, body->Destinations});
    if (!added && added.error().Is(control::ErrDuplicateAlias)) {
      return ctl_->UpdateAlias(address, body->Destinations);
    }
    return added;
  });
  if (!st) co_return editError(st.error());
  co_return web::JSONReply(200, aliasUpsertJSON(address));
}

// An upsert is two changes, each locked on its own; what the update
// returns is what the client gets.
boost::asio::awaitable<web::Response> Server::handleDomainUpsert(const web::Request& req) const {
  if (req.Method != "PUT") co_return methodNotAllowed();
  const std::string name = pathRemainder(req.Path, kDomainsPrefix);
  if (name.find('/') != std::string::npos) {
    co_return web::PlainError(400, "\"/\" is not allowed in a domain name");
  }
  const auto body = decodeDomainRequest(req.Body);
  if (!body) co_return web::PlainError(400, body.error().Message());
  const bool localDelivery = body->LocalDelivery.value_or(true);
  const base::Status st = co_await base::RunBlocking(*pool_, [&] {
    auto added = ctl_->AddDomain(name, localDelivery);
    if (!added && added.error().Is(control::ErrDuplicateDomain)) {
      return ctl_->UpdateDomain(name, localDelivery);
    }
    return added;
  });
  if (!st) co_return controlError(st.error());
  co_return web::JSONReply(200, domainUpsertJSON(name, localDelivery));
}

boost::asio::awaitable<web::Response> Server::handleMailboxUpsert(const web::Request& req) const {
  if (req.Method != "PUT") co_return methodNotAllowed();
  const std::string address = pathRemainder(req.Path, kMailboxesPrefix);
  // An encoded slash would reach the mailbox store as a directory separator,
  // which refuses it only when mail arrives.
  if (address.find('/') != std::string::npos) {
    co_return web::PlainError(400, "\"/\" is not allowed in a mailbox address");
  }
  auto body = decodeMailboxRequest(req.Body);
  if (!body) co_return web::PlainError(400, body.error().Message());
  config::MailboxYAML mailbox;
  mailbox.Address = address;
  mailbox.LocalInbox = body->LocalInbox || body->KeepLocalCopy || body->DeliveryMode == "local_inbox";
  mailbox.ForwardTo = body->ForwardTo;
  mailbox.KeepLocalCopy = body->KeepLocalCopy;
  std::optional<std::string>& password = body->Password;
  // bcrypt is slow on purpose: the pool hashes, and the clear text is wiped
  // as soon as it is no longer needed.
  const base::Status st = co_await base::RunBlocking(*pool_, [&]() -> base::Status {
    if (password && !password->empty()) {
      auto hash = config::HashPassword(*password);
      OPENSSL_cleanse(password->data(), password->size());
      if (!hash) return std::unexpected(hash.error());
      mailbox.PasswordHash = std::move(*hash);
    }
    auto added = ctl_->AddMailbox(mailbox);
    if (!added && added.error().Is(control::ErrDuplicateMailbox)) {
      added = ctl_->UpdateMailbox(mailbox.Address, mailbox);
    }
    if (added && password && password->empty()) {
      added = ctl_->SetMailboxPassword(mailbox.Address, "");
    }
    return added;
  });
  if (!st && st.error().Is(config::ErrUnusablePassword)) {
    co_return web::PlainError(400, st.error().Message());
  }
  if (!st) co_return controlError(st.error());
  co_return web::JSONReply(200, mailboxUpsertJSON(address));
}

boost::asio::awaitable<web::Response> Server::handleRuntimeApply(const web::Request& req) const {
  if (req.Method != "POST") co_return methodNotAllowed();
  const base::Status st = co_await ctl_->ApplyRuntime(*ctx_);
  if (!st) co_return controlError(st.error());
  co_return web::JSONReply(202, applyJSON());
}

}  // namespace postern::controlapi
