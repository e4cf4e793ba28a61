// Login and logout. A login is refused when posted from another site's
// page; otherwise it goes through base::Login: counted before the password
// is checked, one check at a time per client network, on the password
// pool, so neither parallel requests nor a flood of them buys more guesses
// or slows anything but logins. A failure costs the client a second on a
// timer, never a thread.
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/access.h"
#include "admin/console.h"
#include "admin/views.h"
#include "auth/metrics.h"
#include "auth/token.h"
#include "base/log.h"
#include "base/login.h"
#include "config/config.h"
#include "control/service.h"
#include "web/cookie.h"
#include "web/form.h"
#include "web/reply.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

// Over HTTPS the cookie is Secure: a browser must never send it in clear
// to a plain-HTTP listener of the same name.
web::Cookie sessionCookie(std::string value, int maxAge, bool secure) {
  web::Cookie c;
  c.Name = "mailadm";
  c.Value = std::move(value);
  c.Path = "/";
  c.MaxAge = maxAge;
  c.HttpOnly = true;
  c.Secure = secure;
  c.SameSite = web::SameSite::Lax;
  return c;
}

// The client's address as the login limiter counts it; one that cannot be
// read is counted with all such.
boost::asio::ip::address clientAddress(std::string_view remote) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(remoteIP(remote), ec);
  return ec ? boost::asio::ip::address() : addr;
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

  // A form on another site could otherwise log this browser in to a
  // session of the other site's choosing.
  if (!sameOrigin(req.Header, req.Host())) co_return web::PlainError(403, "forbidden origin");
  auto form = web::ParseForm(req);
  if (!form) co_return web::PlainError(400, "bad form");
  const std::string username = form->Get("username");
  const std::string password = form->Get("password");

  // The password is checked whatever the name, so the time taken does not
  // tell whether the name was right. The snapshot keeps the settings alive
  // while the pool works on them.
  auto check = [cfg = snap.Config, password, nameMatches = username == admin.Username] {
    const bool right = cfg->Admin->CheckAdminPassword(password);
    return right && nameMatches ? std::optional<bool>(true) : std::nullopt;
  };
  // The console has one account, counted under one name: a success
  // forgives every failure before it.
  const std::string account;
  const base::LoginGate gate{logins_, *deps_.passwords, deps_.loginFailureDelay};
  const base::LoginResult<bool> login =
      co_await base::Login(gate, clientAddress(req.RemoteAddr), account, std::move(check));
  switch (login.outcome) {
    case base::LoginOutcome::Barred: {
      auth::ConsoleLogins().Barred.Add();
      log_->Warn("admin_login_barred", {{"remote", req.RemoteAddr}});
      web::Response barred =
          page("login", loginView("too many failed logins, try again later", username));
      barred.Status = 429;
      co_return barred;
    }
    case base::LoginOutcome::Busy:
      // Nothing was checked: too many logins from this network, or from
      // everywhere, at once. The client may try again shortly.
      auth::ConsoleLogins().Busy.Add();
      log_->Warn("admin_login_busy", {{"remote", req.RemoteAddr}});
      co_return web::PlainError(503, "too many logins at once, try again later");
    case base::LoginOutcome::Wrong:
      auth::ConsoleLogins().Checked.Add();
      co_return page("login", loginView("invalid credentials", username));
    case base::LoginOutcome::Accepted:
      auth::ConsoleLogins().Checked.Add();
      break;
  }

  auto csrf = auth::NewToken();
  auto id = csrf ? auth::NewToken() : csrf;
  if (!csrf || !id) co_return web::PlainError(500, "server error");
  sessions_.Insert(*id, std::move(*csrf));
  web::Response res = web::RedirectReply(302, "/");
  web::SetCookie(res, sessionCookie(std::move(*id), 3600, req.TLS));
  co_return res;
}

asio::awaitable<web::Response> Server::handleLogout(const web::Request& req, const Call& call) {
  if (req.Method != "POST") co_return web::PlainError(405, "POST only");
  auto form = web::ParseForm(req);
  if (!form) co_return web::PlainError(400, "bad form");
  if (auto refused = csrfOK(*form, call)) co_return std::move(*refused);
  if (!call.sessionID.empty()) sessions_.Delete(call.sessionID);
  web::Response res = web::RedirectReply(302, "/login");
  web::SetCookie(res, sessionCookie("", 0, req.TLS));
  co_return res;
}

}  // namespace postern::admin
