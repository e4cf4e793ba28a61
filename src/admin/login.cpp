// Login and logout. The password check (bcrypt) runs on the blocking pool so
// a login never stalls other requests; repeated failures from one address
// wait on a timer first, which costs no thread.
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/access.h"
#include "admin/console.h"
#include "admin/views.h"
#include "auth/token.h"
#include "base/blocking.h"
#include "base/log.h"
#include "control/service.h"
#include "web/cookie.h"
#include "web/form.h"
#include "web/reply.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

web::Cookie sessionCookie(std::string value, int maxAge) {
  web::Cookie c;
  c.Name = "mailadm";
  c.Value = std::move(value);
  c.Path = "/";
  c.MaxAge = maxAge;
  c.HttpOnly = true;
  c.SameSite = web::SameSite::Lax;
  return c;
}

}  // namespace

asio::awaitable<web::Response> Server::handleLogin(const web::Request& req) {
  const config::Loaded::View snap = deps_.ctl->Loaded()->Current();
  if (!snap.Root || !snap.Config) co_return web::PlainError(500, "no configuration");
  if (!snap.Config->Admin) {
    log_->Warn("admin_login_no_config",
               {{"hint", "Config.Admin is nil; admin UI should not have started"}});
    co_return web::PlainError(503, "admin UI is not configured");
  }
  const config::AdminSettings& admin = *snap.Config->Admin;
  if (!hostAllowed(req.Host(), &admin)) co_return web::PlainError(403, "forbidden host");

  if (req.Method == "GET") co_return page("login", loginView("", ""));
  if (req.Method != "POST") co_return web::PlainError(405, "method");

  auto form = web::ParseForm(req);
  if (!form) co_return web::PlainError(400, "bad form");
  const std::string username = form->Get("username");
  const std::string password = form->Get("password");

  const std::string client = remoteIP(req.RemoteAddr);
  if (auto delay = throttle_.DelayFor(client); delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  bool valid = false;
  if (username == admin.Username) {
    // The snapshot keeps the settings alive while the pool works on them.
    // (Lambdas handed to RunBlocking are named: g++ 12 destroys temporaries
    // that own memory twice when they sit in a co_await expression.)
    auto check = [cfg = snap.Config, password] {
      return cfg->Admin->CheckAdminPassword(password);
    };
    valid = co_await base::RunBlocking(*deps_.pool, std::move(check));
  }
  if (!valid) {
    throttle_.NoteFailure(client);
    co_return page("login", loginView("invalid credentials", username));
  }
  throttle_.NoteSuccess(client);

  auto csrf = auth::NewToken();
  auto id = csrf ? auth::NewToken() : csrf;
  if (!csrf || !id) co_return web::PlainError(500, "server error");
  sessions_.Insert(*id, std::move(*csrf));
  web::Response res = web::RedirectReply(302, "/");
  web::SetCookie(res, sessionCookie(std::move(*id), 3600));
  co_return res;
}

asio::awaitable<web::Response> Server::handleLogout(const web::Request& req, const Call& call) {
  if (req.Method != "POST") co_return web::PlainError(405, "POST only");
  auto form = web::ParseForm(req);
  if (!form) co_return web::PlainError(400, "bad form");
  if (auto refused = csrfOK(*form, call)) co_return std::move(*refused);
  if (!call.sessionID.empty()) sessions_.Delete(call.sessionID);
  web::Response res = web::RedirectReply(302, "/login");
  web::SetCookie(res, sessionCookie("", 0));
  co_return res;
}

}  // namespace postern::admin
