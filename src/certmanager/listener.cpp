// The http-01 challenge listener on the web package's server; see
// listener.h. Its requests are tiny (the authority's GET), so it takes no
// request bodies to speak of.
#include "certmanager/listener.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "certmanager/challenge.h"
#include "certmanager/runner.h"
#include "web/http.h"
#include "web/server.h"

namespace postern::certmanager {

namespace asio = boost::asio;

namespace {

web::Response serveChallenge(const ChallengeHandler& handler, const web::Request& req) {
  std::string target = req.RawPath.empty() ? "/" : req.RawPath;
  if (!req.RawQuery.empty()) target += "?" + req.RawQuery;
  const ChallengeReply c = handler.Serve(req.Method, target, req.Host());
  web::Response res;
  res.Status = c.Status;
  if (!c.ContentType.empty()) res.Header.Set("Content-Type", c.ContentType);
  if (!c.Location.empty()) res.Header.Set("Location", c.Location);
  res.Body = c.Body;
  return res;
}

asio::awaitable<void> serve(std::shared_ptr<web::Server> srv, base::Logger* log, std::string addr) {
  log->Info(
      "acme_http01_listen",
      {{"addr", addr}, {"hint", "public internet must reach this port for Let's Encrypt http-01"}});
  // A graceful shutdown ends Serve with success (the server closed); any
  // error is a listener we do not have.
  if (auto st = co_await srv->ListenAndServe(addr); !st) {
    log->Error("acme_http01_error", {{"err", st.error()}});
  }
}

}  // namespace

void launchChallengeListener(runner& r, base::Logger& log, const std::string& addr,
                             std::shared_ptr<ChallengeHandler> handler) {
  web::ServerOptions opts;
  opts.ReadHeaderTimeout = std::chrono::seconds(20);
  opts.ShutdownTimeout = std::chrono::seconds(5);
  opts.MaxBodyBytes = 16 * 1024;
  auto srv = std::make_shared<web::Server>(
      r.io().get_executor(),
      web::Sync([handler](const web::Request& req) { return serveChallenge(*handler, req); }),
      opts);
  // The serving task owns the server, so it goes on the loop's thread once
  // Serve has returned.
  r.OnStop([weak = std::weak_ptr<web::Server>(srv)] {
    if (auto s = weak.lock()) s->Shutdown();
  });
  asio::co_spawn(r.io(), serve(std::move(srv), &log, addr), asio::detached);
}

}  // namespace postern::certmanager
