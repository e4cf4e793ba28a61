// The console's queue page: counts per state and one page of deferred and
// bounced mail (GET), and its actions, retry, delete and retry-all (POST,
// CSRF-checked), each answered by a redirect back to the same view with an
// outcome flag. Queue reads and changes run on the blocking pool; the
// actions log themselves with the console as their origin.
#include <string>
#include <utility>

#include "admin/console.h"
#include "admin/queue_view.h"
#include "admin/views.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "control/service.h"
#include "queue/actions.h"
#include "queue/inspect.h"
#include "web/form.h"
#include "web/reply.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

// The flag a refused or failed action redirects with.
std::string errFlag(const base::Error& err) {
  if (err.Is(queue::ErrNotFound)) return "not-found";
  if (err.Is(queue::ErrNotDeferred)) return "not-deferred";
  if (err.Is(queue::ErrInDelivery)) return "in-delivery";
  if (err.Is(queue::ErrInvalidID)) return "invalid";
  return "failed";
}

// Back to the view the form was posted from, with the outcome.
web::Response backTo(const QueueFilter& filter, size_t page, web::Values outcome) {
  web::Values q;
  if (!filter.name.empty()) q.Add("state", filter.name);
  if (page > 1) q.Add("page", std::to_string(page));
  for (const auto& [k, v] : outcome.Entries()) q.Add(k, v);
  const std::string query = q.Encode();
  return web::RedirectReply(303, query.empty() ? "/queue" : "/queue?" + query);
}

}  // namespace

bool Server::queueAdminOn() const {
  const auto& loaded = deps_.ctl ? deps_.ctl->Loaded() : nullptr;
  const auto cfg = loaded ? loaded->CurrentConfig() : nullptr;
  return cfg && cfg->QueueAdmin;
}

web::Handler Server::whenQueueAdmin(web::Handler next) {
  return [this, next = std::move(next)](const web::Request& req) { return queueGate(next, req); };
}

asio::awaitable<web::Response> Server::queueGate(web::Handler next, const web::Request& req) {
  if (!queueAdminOn()) co_return web::NotFoundReply();
  co_return co_await next(req);
}

asio::awaitable<web::Response> Server::handleQueue(const web::Request& req, const Call& call) {
  const queue::Repository* repo = deps_.ctl->Queue();
  if (repo == nullptr) co_return web::PlainError(500, "no queue");

  if (req.Method == "POST") {
    auto form = web::ParseForm(req);
    if (!form) co_return web::PlainError(400, "bad form");
    if (auto refused = csrfOK(*form, call)) co_return std::move(*refused);
    const QueueFilter filter = queueFilter(form->Get("state"));
    const size_t page = queuePageNumber(form->Get("page"));
    const std::string action = form->Get("action");
    const std::string id = form->Get("id");
    const queue::Actor actor{"console", req.RemoteAddr};
    const base::Time now = base::Time::Now();
    web::Values outcome;
    if (action == "retry") {
      const auto done = co_await base::RunBlocking(
          *deps_.pool, [&] { return queue::Retry(*repo, id, now, *log_, actor); });
      if (!done) {
        outcome.Add("err", errFlag(done.error()));
      } else {
        outcome.Add("msg", *done == queue::RetryOutcome::MadeDue ? "made-due" : "already-due");
      }
    } else if (action == "delete") {
      const auto done = co_await base::RunBlocking(
          *deps_.pool, [&] { return queue::Delete(*repo, id, now, *log_, actor); });
      outcome.Add(done ? "msg" : "err", done ? std::string("deleted") : errFlag(done.error()));
    } else if (action == "retry_all") {
      const auto done = co_await base::RunBlocking(
          *deps_.pool, [&] { return queue::RetryAll(*repo, now, *log_, actor); });
      if (!done) {
        outcome.Add("err", errFlag(done.error()));
      } else {
        outcome.Add("msg", "made-due-all");
        outcome.Add("n", std::to_string(*done));
      }
    } else {
      co_return web::PlainError(400, "unknown action");
    }
    co_return backTo(filter, page, std::move(outcome));
  }
  if (req.Method != "GET") co_return web::PlainError(405, "method");

  auto query = web::ParseQuery(req.RawQuery);
  const web::Values values = query ? std::move(*query) : web::Values{};
  QueuePage view;
  view.filter = queueFilter(values.Get("state"));
  view.msg = queueMsgText(values.Get("msg"), values.Get("n"));
  view.err = queueErrText(values.Get("err"));
  const size_t asked = queuePageNumber(values.Get("page"));
  // The count decides the last page, and the page decides what is read: a
  // page beyond the end is read again as the last one.
  for (size_t attempt = 0; attempt < 2; ++attempt) {
    view.page = attempt == 0 ? asked : clampPage(asked, view.listing.Total);
    const size_t offset = (view.page - 1) * kQueuePageSize;
    auto listing = co_await base::RunBlocking(*deps_.pool, [&] {
      return queue::List(*repo, view.filter.states, offset, kQueuePageSize);
    });
    if (!listing) {
      log_->Error("queue_read_failed", {{"err", listing.error()}});
      co_return web::PlainError(500, "queue unreadable");
    }
    view.listing = std::move(*listing);
    if (clampPage(asked, view.listing.Total) == view.page) break;
  }
  co_return page("queue", queueView(PageBase{call.csrf, false}, view));
}

}  // namespace postern::admin
