// The queue routes of the API, on only with server.queue_admin:
//   GET    /v1/queue               counts and one page of messages
//   GET    /v1/queue/<id>          one message: record and header block
//   POST   /v1/queue/<id>/retry    a deferred message becomes due now
//   DELETE /v1/queue/<id>          a deferred or bounced message goes
//   POST   /v1/queue/retry         every deferred message becomes due now
// Every queue access runs on the blocking pool; the actions log themselves.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"
#include "queue/actions.h"
#include "queue/inspect.h"
#include "web/reply.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive; whether it fires here depends on what gets inlined).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::controlapi {

namespace {

constexpr std::string_view kQueuePrefix = "/v1/queue/";

// Failures of the file system are logged here; the actions have logged
// their own refusals and failures already.
web::Response queueError(const base::Error& err, base::Logger* readLog = nullptr) {
  auto [status, text] = queueErrorReply(err);
  if (status == 500 && readLog != nullptr) readLog->Error("queue_read_failed", {{"err", err}});
  return web::PlainError(status, text);
}

web::Response methodNotAllowed() { return web::PlainError(405, "method not allowed"); }

}  // namespace

web::Handler Server::wrapSwitched(bool config::Config::*on, web::Handler next) const {
  return [this, on, next = std::move(next)](const web::Request& req) {
    return switchGate(on, next, req);
  };
}

// Off, the routes must answer exactly as if they did not exist: the
// multiplexer's 404, before the guard could say anything else.
boost::asio::awaitable<web::Response> Server::switchGate(bool config::Config::*on,
                                                         web::Handler next,
                                                         const web::Request& req) const {
  const auto& loaded = ctl_->Loaded();
  const auto cfg = loaded ? loaded->CurrentConfig() : nullptr;
  if (!cfg || !((*cfg).*on)) co_return web::NotFoundReply();
  co_return co_await guard(std::move(next), req);
}

boost::asio::awaitable<web::Response> Server::handleQueueList(const web::Request& req) const {
  if (req.Method != "GET") co_return methodNotAllowed();
  const queue::Repository* repo = ctl_->Queue();
  if (repo == nullptr) co_return web::PlainError(500, "no queue");
  const auto query = parseQueueQuery(req.RawQuery);
  if (!query) co_return web::PlainError(400, query.error().Message());
  const auto listing = co_await base::RunBlocking(
      *pool_, [&] { return queue::List(*repo, query->States, query->Offset, query->Limit); });
  if (!listing) co_return queueError(listing.error(), &base::OrDefault(log_));
  co_return web::JSONReply(200, queueListJSON(*listing, *query));
}

boost::asio::awaitable<web::Response> Server::handleQueueItem(const web::Request& req) const {
  const queue::Repository* repo = ctl_->Queue();
  if (repo == nullptr) co_return web::PlainError(500, "no queue");
  std::string_view rest = std::string_view(req.Path).substr(kQueuePrefix.size());
  const size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view verb = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const queue::Actor actor{"api", req.RemoteAddr};
  const base::Time now = base::Time::Now();
  base::Logger& log = base::OrDefault(log_);

  if (id == "retry" && slash == std::string_view::npos) {
    if (req.Method != "POST") co_return methodNotAllowed();
    const auto made = co_await base::RunBlocking(
        *pool_, [&] { return queue::RetryAll(*repo, now, log, actor); });
    if (!made) co_return queueError(made.error());
    co_return web::JSONReply(200, queueRetryAllJSON(*made));
  }
  if (verb == "retry") {
    if (req.Method != "POST") co_return methodNotAllowed();
    const auto outcome = co_await base::RunBlocking(
        *pool_, [&] { return queue::Retry(*repo, id, now, log, actor); });
    if (!outcome) co_return queueError(outcome.error());
    co_return web::JSONReply(200, queueRetryJSON(id, *outcome));
  }
  if (slash != std::string_view::npos) co_return web::NotFoundReply();
  if (req.Method == "GET") {
    const auto detail =
        co_await base::RunBlocking(*pool_, [&] { return queue::Inspect(*repo, id); });
    if (!detail) co_return queueError(detail.error(), &base::OrDefault(log_));
    co_return web::JSONReply(200, queueDetailJSON(*detail));
  }
  if (req.Method == "DELETE") {
    const auto was = co_await base::RunBlocking(
        *pool_, [&] { return queue::Delete(*repo, id, now, log, actor); });
    if (!was) co_return queueError(was.error());
    co_return web::JSONReply(200, queueDeleteJSON(id, *was));
  }
  co_return methodNotAllowed();
}

}  // namespace postern::controlapi
