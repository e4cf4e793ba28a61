// The console server: its routes and guards, sessions, CSRF, login and
// logout, and the page handlers. One Server per process; after New it is
// read-only apart from the session store, which locks itself, and the login
// limiter, which only the network thread touches. Handlers run on the
// network thread and hand every file access, save and reload to the
// blocking pool, and login passwords to the password pool. Every request
// takes one snapshot of document and compiled configuration and works from
// it to the end. Failures are replies (plain text or the page's error
// line); nothing throws.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/session.h"
#include "admin/templates.h"
#include "base/boundedpool.h"
#include "base/error.h"
#include "base/loginlimit.h"
#include "config/loaded.h"
#include "web/http.h"

namespace postern::base {
class BlockingPool;
class Context;
class Logger;
}  // namespace postern::base

namespace postern::catcher {
class Service;
}

namespace postern::certmanager {
class Manager;
}

namespace postern::control {
class DNSChecker;
class Service;
}

namespace postern::engine {
class Manager;
}

namespace postern::web {
class Mux;
class Values;
}

namespace postern::limits {
class UserCounts;
}

namespace postern::admin {

struct MailboxFill;
struct RawMessage;

class Server {
 public:
  struct Deps {
    std::shared_ptr<control::Service> ctl;
    std::shared_ptr<engine::Manager> eng;      // may be null
    std::shared_ptr<certmanager::Manager> cm;  // may be null; never in the lite console
    bool liteOnly = false;
    base::BlockingPool* pool = nullptr;
    base::Context* ctx = nullptr;  // the process context, handed to reloads
    // Where login passwords are checked; none: a small pool of the console's own.
    base::BoundedPool* passwords = nullptr;
    // What a failed login costs before its reply.
    std::chrono::milliseconds loginFailureDelay{1000};
    // The DNS page's live check (?live=1); null: that check says "no resolver".
    std::shared_ptr<control::DNSChecker> dns = nullptr;
    // What each user has sent against the sending limits; none: not shown.
    limits::UserCounts* sendingCounts = nullptr;
    // Caught mail in development mode (its pages and test API); null: none.
    std::shared_ptr<catcher::Service> catcher = nullptr;
  };

  // newServer: the control service's logger, an empty session store, the
  // built-in templates (their parse error is returned).
  static base::Result<std::shared_ptr<Server>> New(Deps deps);

  // The full console's routes, wrapped in request logging.
  base::Result<web::Handler> AdminHandler();
  // The development console's routes, wrapped in request logging.
  base::Result<web::Handler> DevHandler();

  base::Logger& Log() const { return *log_; }
  const std::shared_ptr<engine::Manager>& Engine() const { return deps_.eng; }
  SessionStore& Sessions() { return sessions_; }

  // What a page handler works from: the configuration at the request's
  // start and the session the guard found (empty in the lite console).
  struct Call {
    config::Loaded::View snap;
    std::string sessionID;
    std::string csrf;
  };
  using Page = boost::asio::awaitable<web::Response> (Server::*)(const web::Request&,
                                                                 const Call&);

 private:
  // The certificate manager serving now: the engine's since its last
  // reload, else the one the console started with; null when none.
  std::shared_ptr<certmanager::Manager> certManager() const;
  explicit Server(Deps deps) : deps_(std::move(deps)) {}

  web::Handler withLogging(web::Handler next);
  // Every reply of the console carries the browser hardening headers.
  web::Handler withHardening(web::Handler next);
  web::Handler wrapAuth(Page page);
  web::Handler wrapLite(Page page);
  std::string sessionID(const web::Request& req);
  // nullopt when the form's csrf matches the session's token; else the 403
  // reply to send.
  std::optional<web::Response> csrfOK(const web::Values& form, const Call& call);
  // The form of a POST whose CSRF token matches the session's; otherwise the
  // reply that refuses it (405 for another method, 400, 403).
  std::expected<web::Values, web::Response> postedForm(const web::Request& req, const Call& call);
  web::Response page(std::string_view name, View data) const;

  // What a posted configuration form came to: the change's status and, on
  // success, where the browser goes next (empty: the page's own).
  struct FormOutcome {
    FormOutcome(base::Status status, std::string then = {})
        : done(std::move(status)), next(std::move(then)) {}
    base::Status done;
    std::string next;
  };
  using FormRender = std::function<boost::asio::awaitable<web::Response>(const std::string& err)>;
  using FormChange =
      std::function<boost::asio::awaitable<FormOutcome>(const web::Values& form)>;
  // The pages that change the configuration through a form: a GET renders
  // the page; a POST must carry the session's CSRF token, then change
  // validates it and asks the control service. Success answers 303 to
  // saved (or the outcome's next); a refusal renders the page again with
  // the error, 400 when the name can never be valid.
  boost::asio::awaitable<web::Response> formPage(const web::Request& req, const Call& call,
                                                 std::string saved, FormRender render,
                                                 FormChange change);

  boost::asio::awaitable<web::Response> handleLogin(const web::Request& req);
  boost::asio::awaitable<web::Response> handleLogout(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleDashboard(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleDomains(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleMailboxes(const web::Request& req, const Call& call);
  boost::asio::awaitable<std::optional<std::vector<MailboxFill>>> mailboxFill(const Call& call);
  std::optional<std::vector<std::string>> sendingStates(const Call& call) const;
  boost::asio::awaitable<web::Response> handleAliases(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleRuntimeApply(const web::Request& req,
                                                           const Call& call);
  boost::asio::awaitable<web::Response> handleCerts(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleDNSSetup(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleAdvancedYAML(const web::Request& req,
                                                           const Call& call);
  boost::asio::awaitable<web::Response> handleDevInbox(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleDevOutbox(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleDevRaw(const web::Request& req, const Call& call);

  // The catcher's pages and test API (pages_catcher.cpp).
  boost::asio::awaitable<web::Response> handleCatcher(const web::Request& req, const Call& call);
  boost::asio::awaitable<web::Response> handleCatcherAPI(const web::Request& req,
                                                         const Call& call);
  bool catcherFormOK(const web::Values& form, const Call& call);
  base::Status catcherRoutes(web::Mux& mux, const std::function<web::Handler(Page)>& wrap);

  boost::asio::awaitable<web::Response> renderCerts(const Call& call, std::string err,
                                                    std::string msg);

  // The queue page (pages_queue.cpp), only with server.queue_admin: without
  // it /queue answers like any unknown path, before the guards.
  bool queueAdminOn() const;
  web::Handler whenQueueAdmin(web::Handler next);
  boost::asio::awaitable<web::Response> queueGate(web::Handler next, const web::Request& req);
  boost::asio::awaitable<web::Response> handleQueue(const web::Request& req, const Call& call);

  Deps deps_;
  base::Logger* log_ = nullptr;
  std::shared_ptr<const TemplateSet> tmpl_;
  SessionStore sessions_;
  base::LoginLimiter logins_;
  std::unique_ptr<base::BoundedPool> ownPasswords_;
  // The development console has no sessions: its catcher forms carry this.
  std::string catcherToken_;
};

}  // namespace postern::admin
