// The console's routing and access control: request logging and the
// browser hardening headers around the multiplexer, the session guard
// (configuration, admin settings, host, session, in that order), the
// development guard (host only), session lookup and the CSRF check.
#include "admin/console.h"

#include <utility>

#include "admin/access.h"
#include "admin/catcher_view.h"
#include "auth/token.h"
#include "base/log.h"
#include "config/config.h"
#include "control/service.h"
#include "web/cookie.h"
#include "web/form.h"
#include "web/mux.h"
#include "web/reply.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

constexpr char kCookieName[] = "mailadm";

// The console runs no script of its own inline and loads nothing from
// elsewhere: whatever a hostile name smuggled into a page could not run,
// and no other site may frame a page to trick a click.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// A file the pages load (stylesheet, script). Nothing in it is secret, and
// the login page needs it too: no guard.
web::Handler staticFile(std::string_view contentType, std::string_view body) {
  return web::Sync([contentType, body](const web::Request& req) {
    if (req.Method != "GET" && req.Method != "HEAD") return web::PlainError(405, "GET only");
    web::Response res;
    res.Header.Set("Content-Type", std::string(contentType));
    res.Body = std::string(body);
    return res;
  });
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::New(Deps deps) {
  auto tmpl = TemplateSet::Builtin();
  if (!tmpl) return std::unexpected(tmpl.error());
  std::shared_ptr<Server> s(new Server(std::move(deps)));
  s->log_ = &base::OrDefault(s->deps_.ctl ? s->deps_.ctl->Logger() : nullptr);
  s->tmpl_ = std::move(*tmpl);
  if (s->deps_.passwords == nullptr) {
    s->ownPasswords_ = std::make_unique<base::BoundedPool>(1, 16);
    s->deps_.passwords = s->ownPasswords_.get();
  }
  if (s->deps_.catcher) {
    auto token = auth::NewToken();
    if (!token) return std::unexpected(token.error());
    s->catcherToken_ = std::move(*token);
  }
  return s;
}

web::Handler Server::withHardening(web::Handler next) {
  return [next = std::move(next)](const web::Request& req) -> asio::awaitable<web::Response> {
    web::Response res = co_await next(req);
    // A page with a policy of its own (the catcher's, its message frame)
    // keeps it.
    if (!res.Header.Has("Content-Security-Policy")) {
      res.Header.Set("Content-Security-Policy", kContentSecurityPolicy);
    }
    if (!res.Header.Has("X-Frame-Options")) res.Header.Set("X-Frame-Options", "DENY");
    res.Header.Set("X-Content-Type-Options", "nosniff");
    res.Header.Set("Referrer-Policy", "same-origin");
    co_return res;
  };
}

web::Handler Server::withLogging(web::Handler next) {
  return [this, next = std::move(next)](const web::Request& req) -> asio::awaitable<web::Response> {
    log_->Info("http_request",
               {{"method", req.Method}, {"path", req.Path}, {"remote", req.RemoteAddr}});
    co_return co_await next(req);
  };
}

base::Result<web::Handler> Server::AdminHandler() {
  web::Mux mux;
  web::Handler dashboard = wrapAuth(&Server::handleDashboard);
  const std::pair<const char*, web::Handler> routes[] = {
      {"/login", [this](const web::Request& req) { return handleLogin(req); }},
      {"/login/",
       web::Sync([](const web::Request&) { return web::RedirectReply(308, "/login"); })},
      {"/logout", wrapAuth(&Server::handleLogout)},
      // "/" is a subtree pattern for the multiplexer; the dashboard is the
      // root alone, and everything else under it is unknown.
      {"/",
       [dashboard](const web::Request& req) -> asio::awaitable<web::Response> {
         if (req.Path != "/") co_return web::NotFoundReply();
         co_return co_await dashboard(req);
       }},
      {"/domains", wrapAuth(&Server::handleDomains)},
      {"/mailboxes", wrapAuth(&Server::handleMailboxes)},
      {"/aliases", wrapAuth(&Server::handleAliases)},
      {"/dev/inbox", wrapAuth(&Server::handleDevInbox)},
      {"/dev/outbox", wrapAuth(&Server::handleDevOutbox)},
      {"/dev/raw", wrapAuth(&Server::handleDevRaw)},
      {"/certs", wrapAuth(&Server::handleCerts)},
      {"/setup/dns", wrapAuth(&Server::handleDNSSetup)},
      {"/advanced/yaml", wrapAuth(&Server::handleAdvancedYAML)},
      {"/runtime/apply", wrapAuth(&Server::handleRuntimeApply)},
      {"/queue", whenQueueAdmin(wrapAuth(&Server::handleQueue))},
      {"/static/console.css", staticFile("text/css; charset=utf-8", consoleStylesheet())},
      {"/static/console.js", staticFile("text/javascript; charset=utf-8", consoleScript())},
  };
  for (const auto& [pattern, handler] : routes) {
    if (auto st = mux.Handle(pattern, handler); !st) return std::unexpected(st.error());
  }
  if (auto st = catcherRoutes(mux, [this](Page p) { return wrapAuth(p); }); !st) {
    return std::unexpected(st.error());
  }
  return withLogging(withHardening(mux.AsHandler()));
}

base::Status Server::catcherRoutes(web::Mux& mux, const std::function<web::Handler(Page)>& wrap) {
  if (!deps_.catcher) return {};
  const std::pair<const char*, web::Handler> routes[] = {
      {"/catcher", wrap(&Server::handleCatcher)},
      {"/catcher/", wrap(&Server::handleCatcher)},
      {"/api/v1/", wrap(&Server::handleCatcherAPI)},
      {"/static/catcher.css", staticFile("text/css; charset=utf-8", CatcherStylesheet())},
      {"/static/catcher.js", staticFile("text/javascript; charset=utf-8", CatcherScript())},
  };
  for (const auto& [pattern, handler] : routes) {
    if (auto st = mux.Handle(pattern, handler); !st) return st;
  }
  return {};
}

base::Result<web::Handler> Server::DevHandler() {
  web::Mux mux;
  const std::pair<const char*, web::Handler> routes[] = {
      {"/dev/inbox", wrapLite(&Server::handleDevInbox)},
      {"/dev/outbox", wrapLite(&Server::handleDevOutbox)},
      {"/dev/raw", wrapLite(&Server::handleDevRaw)},
      {"/", web::Sync([](const web::Request& req) {
         if (req.Path != "/") return web::NotFoundReply();
         return web::RedirectReply(302, "/dev/inbox");
       })},
      {"/static/console.css", staticFile("text/css; charset=utf-8", consoleStylesheet())},
      {"/static/console.js", staticFile("text/javascript; charset=utf-8", consoleScript())},
  };
  for (const auto& [pattern, handler] : routes) {
    if (auto st = mux.Handle(pattern, handler); !st) return std::unexpected(st.error());
  }
  if (auto st = catcherRoutes(mux, [this](Page p) { return wrapLite(p); }); !st) {
    return std::unexpected(st.error());
  }
  return withLogging(withHardening(mux.AsHandler()));
}

web::Handler Server::wrapAuth(Page fn) {
  return [this, fn](const web::Request& req) -> asio::awaitable<web::Response> {
    Call call;
    call.snap = deps_.ctl->Loaded()->Current();
    if (!call.snap.Root || !call.snap.Config) {
      co_return web::PlainError(500, "no configuration");
    }
    if (!call.snap.Config->Admin) co_return web::PlainError(403, "admin disabled");
    if (!hostAllowed(req.Host(), &*call.snap.Config->Admin)) {
      co_return web::PlainError(403, "forbidden host");
    }
    call.sessionID = sessionID(req);
    auto session = call.sessionID.empty() ? std::nullopt : sessions_.Lookup(call.sessionID);
    if (!session) co_return web::RedirectReply(302, "/login");
    call.csrf = session->csrf;
    co_return co_await (this->*fn)(req, call);
  };
}

web::Handler Server::wrapLite(Page fn) {
  return [this, fn](const web::Request& req) -> asio::awaitable<web::Response> {
    if (!hostAllowed(req.Host(), nullptr)) co_return web::PlainError(403, "forbidden host");
    Call call;
    call.snap = deps_.ctl->Loaded()->Current();
    co_return co_await (this->*fn)(req, call);
  };
}

std::string Server::sessionID(const web::Request& req) {
  auto cookie = web::GetCookie(req, kCookieName);
  if (!cookie || cookie->empty()) return {};
  return *cookie;
}

std::optional<web::Response> Server::csrfOK(const web::Values& form, const Call& call) {
  // Read the token afresh: a logout may have ended the session since the
  // guard looked. A request without a live session is refused like a
  // wrong token rather than answered with an empty success.
  auto session = call.sessionID.empty() ? std::nullopt : sessions_.Lookup(call.sessionID);
  if (!session || !constantTimeEqual(form.Get("csrf"), session->csrf)) {
    return web::PlainError(403, "csrf mismatch");
  }
  return std::nullopt;
}

std::expected<web::Values, web::Response> Server::postedForm(const web::Request& req,
                                                             const Call& call) {
  if (req.Method != "POST") return std::unexpected(web::PlainError(405, "method"));
  auto form = web::ParseForm(req);
  if (!form) return std::unexpected(web::PlainError(400, "bad form"));
  if (auto refused = csrfOK(*form, call)) return std::unexpected(std::move(*refused));
  return std::move(*form);
}

web::Response Server::page(std::string_view name, View data) const {
  // The navigation bar links the queue page only where it exists.
  if (queueAdminOn()) data.set("QueueLink", View(View::type::bool_true));
  return web::HTMLReply(200, tmpl_->Render(name, std::move(data)));
}

}  // namespace postern::admin
