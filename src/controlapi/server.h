// The loopback JSON control API: status, DNS setup hints and their live
// check, domain, mailbox and alias upserts, lists and removals, DKIM keys
// and the runtime apply, each change through a control service of its own;
// with server.queue_admin also the queue and its actions. Off unless
// MAILCONTROL_ENABLED is "true"; guarded routes answer
// loopback peers only (and the token's bearers, when set). Failures are
// replies; a listener that cannot start is logged, not fatal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/dns_hints.h"
#include "web/http.h"
#include "web/mux.h"

namespace postern::base {
class BlockingPool;
class Context;
class Logger;
}  // namespace postern::base

namespace postern::config {
class Config;
class Loaded;
}  // namespace postern::config

namespace postern::control {
class DNSChecker;
class Service;
}

namespace postern::engine {
class Manager;
}

namespace postern::queue {
class Repository;
}

namespace postern::limits {
class UserCounts;
}

namespace postern::controlapi {

// What the API runs on; both must outlive the process's serving.
struct Runtime {
  boost::asio::any_io_executor Executor;
  base::BlockingPool* Pool = nullptr;
  // The sending counts, whose automatic suspensions /resume lifts too.
  limits::UserCounts* SendingCounts = nullptr;
};

// The request handlers. Read-only after construction; every service call
// and every queue access goes to the blocking pool.
class Server {
 public:
  // dns null: /v1/dns-check answers 503 "no resolver".
  Server(std::shared_ptr<control::Service> ctl, base::Logger* log, std::string token,
         base::BlockingPool& pool, base::Context& ctx,
         std::shared_ptr<control::DNSChecker> dns = nullptr,
         limits::UserCounts* sendingCounts = nullptr);

  // The endpoint table: /healthz unguarded, every other route (/metrics too:
  // it tells how much mail passes) behind the guard.
  web::Mux Routes() const;

 private:
  web::Handler wrapAuth(web::Handler next) const;
  web::Handler listOrRedirect(web::Handler list) const;
  boost::asio::awaitable<web::Response> listRoute(web::Handler list,
                                                  const web::Request& req) const;
  boost::asio::awaitable<web::Response> guard(web::Handler next, const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleStatus(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleDNSHints(const web::Request& req) const;
  // /v1/domains/<d>, /v1/mailboxes/<a>, /v1/aliases/<a>: PUT upserts,
  // DELETE removes (refused while still in use), GET without a name lists.
  boost::asio::awaitable<web::Response> handleDomains(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleMailboxes(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleAliases(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleDomainUpsert(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleMailboxUpsert(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleAliasUpsert(const web::Request& req) const;
  // POST /v1/mailboxes/<a>/suspend and .../resume (sending_routes.cpp);
  // path is what follows /v1/mailboxes/.
  boost::asio::awaitable<web::Response> handleSending(const web::Request& req,
                                                      std::string path) const;
  // The list of one kind (GET on /v1/domains and the like).
  boost::asio::awaitable<web::Response> handleList(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleRuntimeApply(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleMetrics(const web::Request& req) const;
  // DKIM keys and the DNS check (dkim_routes.cpp): POST
  // /v1/domains/<d>/dkim makes a key, DELETE /v1/domains/<d>/dkim/<s>
  // removes one, POST /v1/domains/<d>/dkim/<s>/activate makes a pending
  // one sign (selector then ends in "/activate"); GET /v1/dns-check looks
  // the suggested records up.
  boost::asio::awaitable<web::Response> handleDKIM(const web::Request& req, std::string domain,
                                                   std::string selector) const;
  boost::asio::awaitable<web::Response> handleDNSCheck(const web::Request& req) const;
  // The host name and the DNS hints of the configuration now, DKIM keys
  // read on the pool; nullopt without a compiled configuration.
  struct Hints {
    std::string Hostname;
    std::vector<control::DNSRecord> Records;
    std::shared_ptr<const config::Config> Config;
  };
  boost::asio::awaitable<std::optional<Hints>> currentHints() const;

  // Routes behind a switch of the configuration (server.queue_admin,
  // server.metrics; queue_routes.cpp): unknown paths, as the multiplexer
  // would answer them, unless the switch is on; then the guard.
  web::Handler wrapSwitched(bool config::Config::*on, web::Handler next) const;
  boost::asio::awaitable<web::Response> switchGate(bool config::Config::*on, web::Handler next,
                                                   const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleQueueList(const web::Request& req) const;
  boost::asio::awaitable<web::Response> handleQueueItem(const web::Request& req) const;

  std::shared_ptr<control::Service> ctl_;
  base::Logger* log_;
  std::string token_;
  base::BlockingPool* pool_;
  base::Context* ctx_;
  std::shared_ptr<control::DNSChecker> dns_;
  limits::UserCounts* sendingCounts_;
};

// Whether the environment switches the API on (MAILCONTROL_ENABLED), as
// Start reads it.
bool Enabled();

// Reads the MAILCONTROL_* switches and, when enabled and a compiled
// configuration exists, starts serving in the background with a service of
// its own bound to engine (when given); returns at once. Serving ends with
// ctx: stop accepting, let requests finish for up to 5 s.
void Start(base::Context& ctx, std::shared_ptr<config::Loaded> loaded,
           const queue::Repository* queue, base::Logger* log,
           std::shared_ptr<engine::Manager> engine, Runtime rt);

}  // namespace postern::controlapi
