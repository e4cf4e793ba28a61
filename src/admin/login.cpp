// Login and logout. A login is refused when posted from another site's
// page; its attempt is counted before the password is checked, one check at
// a time per client network, on the password pool, so neither parallel
// requests nor a flood of them buys more guesses or slows anything but
// logins. A failure costs the client a second on a timer, never a thread.
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/access.h"
#include "admin/console.h"
#include "admin/views.h"
#include "auth/metrics.h"
#include "auth/token.h"
#include "base/boundedpool.h"
#include "base/log.h"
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

  // Every login that does not succeed, checked or refused, costs the
  // client the failure delay before its reply.
  std::optional<web::Response> refusal;
  {
    base::LoginLimiter::Attempt attempt = co_await logins_.Begin(clientAddress(req.RemoteAddr));
    bool checked = attempt.verdict() == base::LoginLimiter::Verdict::Check;
    bool valid = false;
    if (checked && username == admin.Username) {
      // The snapshot keeps the settings alive while the pool works on them.
      // (Lambdas handed to the pools are named: g++ 12 destroys temporaries
      // that own memory twice when they sit in a co_await expression.)
      auto check = [cfg = snap.Config, password] {
        return cfg->Admin->CheckAdminPassword(password);
      };
      const std::optional<bool> outcome =
          co_await base::TryRunBlocking(*deps_.passwords, std::move(check));
      checked = outcome.has_value();
      valid = outcome.value_or(false);
      if (checked) auth::ConsoleLogins().Checked.Add();
    }
    if (attempt.verdict() == base::LoginLimiter::Verdict::Barred) {
      auth::ConsoleLogins().Barred.Add();
      log_->Warn("admin_login_barred", {{"remote", req.RemoteAddr}});
      refusal = page("login", loginView("too many failed logins, try again later", username));
      refusal->Status = 429;
    } else if (!checked) {
      // Nothing was checked: too many logins from this network, or from
      // everywhere, at once. The client may try again shortly.
      attempt.Withdraw();
      auth::ConsoleLogins().Busy.Add();
      log_->Warn("admin_login_busy", {{"remote", req.RemoteAddr}});
      refusal = web::PlainError(503, "too many logins at once, try again later");
    } else if (!valid) {
      refusal = page("login", loginView("invalid credentials", username));
    } else {
      attempt.Succeeded();
    }
    // The attempt ends here: the network's next one need not sit out our pause.
  }
  if (refusal) {
    if (deps_.loginFailureDelay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, deps_.loginFailureDelay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::move(*refusal);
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
