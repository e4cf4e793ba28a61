// The catcher's pages (/catcher...) and test API (/api/v1/...). Handlers
// run on the network thread and reach the index only through the catcher
// service, which works on the pool. A form that changes something carries
// the session's CSRF token in the full console and the console's own token
// in the development console, which has no sessions.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "admin/access.h"
#include "admin/catcher_view.h"
#include "admin/console.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/quote.h"
#include "catcher/service.h"
#include "web/form.h"
#include "web/reply.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

// Pages that fetch their list again and frame a message: the console's
// policy with those two allowed from this origin.
constexpr char kCatcherPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 1000;
constexpr std::chrono::seconds kDefaultWait{10};
constexpr std::chrono::seconds kMaxWait{120};
// An event stream is answered at least this often, so a dead client costs
// a connection for no longer.
constexpr std::chrono::seconds kEventsHold{25};

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

web::Response jsonError(int status, std::string_view message) {
  base::JSONWriter w(0, true);
  w.BeginObject().Key("error").String(message).EndObject();
  return web::JSONReply(status, w.Take());
}

web::Response bytesReply(std::string body, std::string type, std::string disposition = {}) {
  web::Response res;
  res.Header.Set("Content-Type", std::move(type));
  res.Header.Set("X-Content-Type-Options", "nosniff");
  if (!disposition.empty()) res.Header.Set("Content-Disposition", std::move(disposition));
  res.Body = std::move(body);
  return res;
}

web::Response htmlPage(std::string html) {
  web::Response res = web::HTMLReply(200, std::move(html));
  res.Header.Set("Content-Security-Policy", kCatcherPolicy);
  return res;
}

catcher::Query queryOf(const web::Values& v) {
  catcher::Query q = catcher::ParseQuery(v.Get("query").empty() ? v.Get("q") : v.Get("query"));
  if (const std::string inbox = v.Get("inbox"); !inbox.empty()) {
    std::string lowered = inbox;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    q.Inbox.push_back(lowered);
  }
  return q;
}

web::Response attachmentReply(const catcher::Detail& d, std::string_view n) {
  const auto index = number(n);
  if (!index || *index >= static_cast<int64_t>(d.parsed.Parts.size())) {
    return jsonError(404, "no such attachment");
  }
  const auto& p = d.parsed.Parts[static_cast<size_t>(*index)];
  return bytesReply(p.Data, CatcherSafeContentType(p.ContentType),
                    CatcherDisposition(p.FileName.empty() ? "part-" + std::string(n) : p.FileName));
}

std::string releaseJSON(const catcher::ReleaseReport& r) {
  base::JSONWriter w(0, true);
  w.BeginObject().Key("sent").BeginArray();
  for (const auto& a : r.Sent) w.String(a);
  w.EndArray().Key("refused").BeginArray();
  for (const auto& [a, why] : r.Refused) {
    w.BeginObject().Key("recipient").String(a).Key("reason").String(why).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string releaseText(const catcher::ReleaseReport& r) {
  std::string out;
  for (const auto& a : r.Sent) out += "sent to " + a + "\n";
  for (const auto& [a, why] : r.Refused) out += "refused " + a + ": " + why + "\n";
  if (out.empty()) out = "no recipient\n";
  return out;
}

// Recipients as a list: commas, blanks or line ends between them.
std::vector<std::string> recipientList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// {"recipients": [...]}, or an empty body for the envelope recipients.
std::optional<std::vector<std::string>> releaseBody(std::string_view body) {
  std::vector<std::string> out;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  boost::system::error_code ec;
  const boost::json::value v =
      boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* list = v.as_object().if_contains("recipients");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.as_string().c_str(), item.as_string().size());
  }
  return out;
}

}  // namespace

bool Server::catcherFormOK(const web::Values& form, const Call& call) {
  if (!call.sessionID.empty()) return !csrfOK(form, call).has_value();
  return !catcherToken_.empty() && constantTimeEqual(form.Get("csrf"), catcherToken_);
}

asio::awaitable<web::Response> Server::handleCatcherAPI(const web::Request& req,
                                                        const Call& /*call*/) {
  const auto& svc = deps_.catcher;
  if (!svc) co_return web::NotFoundReply();
  auto parsed = web::ParseQuery(req.RawQuery);
  if (!parsed) co_return jsonError(400, "bad query string");
  const web::Values& v = *parsed;
  const std::vector<std::string> parts = split(req.Path);  // "api", "v1", ...
  if (parts.size() < 3) co_return web::NotFoundReply();
  const std::string& what = parts[2];
  const bool get = req.Method == "GET" || req.Method == "HEAD";

  if (what == "messages" && parts.size() == 3) {
    if (req.Method == "DELETE") {
      auto n = co_await svc->DeleteMatching(queryOf(v));
      if (!n) co_return jsonError(500, n.error().Message());
      co_return web::JSONReply(200, "{\"deleted\":" + std::to_string(*n) + "}");
    }
    if (!get) co_return jsonError(405, "GET or DELETE");
    const int64_t limit =
        std::clamp<int64_t>(number(v.Get("limit")).value_or(kDefaultLimit), 1, kMaxLimit);
    const int64_t offset = number(v.Get("offset")).value_or(0);
    auto page = co_await svc->List(queryOf(v), limit, offset);
    if (!page) co_return jsonError(500, page.error().Message());
    co_return web::JSONReply(200, CatcherPageJSON(*page, limit, offset));
  }
  if (what == "messages" && parts.size() >= 4) {
    const auto id = number(parts[3]);
    if (!id) co_return jsonError(404, "no such message");
    if (parts.size() == 4 && req.Method == "DELETE") {
      auto n = co_await svc->Delete(*id);
      if (!n) co_return jsonError(500, n.error().Message());
      if (*n == 0) co_return jsonError(404, "no such message");
      co_return web::JSONReply(200, "{\"deleted\":1}");
    }
    if (parts.size() == 5 && parts[4] == "release") {
      if (req.Method != "POST") co_return jsonError(405, "POST only");
      // Only JSON: a page elsewhere can post a form or plain text here
      // without asking, but not JSON (the browser asks first, and is refused).
      const std::string type = req.Header.Get("Content-Type");
      if (!base::HasPrefixFold(base::TrimSpace(type), "application/json")) {
        co_return jsonError(415, "Content-Type: application/json");
      }
      if (!svc->CanRelease()) co_return jsonError(409, "no dev_release server is configured");
      auto rcpts = releaseBody(req.Body);
      if (!rcpts) co_return jsonError(400, "body: {\"recipients\": [addresses]} or nothing");
      auto report = co_await svc->Release(*id, std::move(*rcpts));
      if (!report) co_return jsonError(500, report.error().Message());
      if (!*report) co_return jsonError(404, "no such message");
      co_return web::JSONReply(200, releaseJSON(**report));
    }
    if (!get) co_return jsonError(405, "GET or DELETE");
    auto detail = co_await svc->Open(*id);
    if (!detail) co_return jsonError(500, detail.error().Message());
    if (!*detail) co_return jsonError(404, "no such message");
    if (parts.size() == 4) {
      // Look-ups only when asked: a test suite polling a message waits for no DNS or filter.
      if (v.Get("lookup") == "1") co_await svc->Routes(**detail);
      co_return web::JSONReply(200, CatcherDetailJSON(**detail));
    }
    if (parts.size() == 5 && parts[4] == "raw") {
      co_return bytesReply(std::move((*detail)->raw), "message/rfc822");
    }
    if (parts.size() == 6 && parts[4] == "attachments") {
      co_return attachmentReply(**detail, parts[5]);
    }
    co_return jsonError(404, "not found");
  }
  if (what == "latest" && parts.size() == 3) {
    if (!get) co_return jsonError(405, "GET only");
    auto page = co_await svc->List(queryOf(v), 1, 0);
    if (!page) co_return jsonError(500, page.error().Message());
    if (page->Entries.empty()) co_return jsonError(404, "no matching message");
    co_return web::JSONReply(200, CatcherEntryJSON(page->Entries.front()));
  }
  if (what == "wait" && parts.size() == 3) {
    if (!get) co_return jsonError(405, "GET only");
    std::chrono::milliseconds timeout = kDefaultWait;
    if (const std::string t = v.Get("timeout"); !t.empty()) {
      auto d = base::ParseDuration(t);
      if (!d) {
        if (auto secs = number(t)) {
          timeout = std::chrono::seconds(*secs);
        } else {
          co_return jsonError(400, "bad timeout");
        }
      } else {
        timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      }
    }
    timeout = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), kMaxWait);
    std::optional<int64_t> since;
    if (const std::string s = v.Get("since"); !s.empty()) since = number(s);
    auto found = co_await svc->Wait(queryOf(v), timeout, since);
    if (!found) co_return jsonError(500, found.error().Message());
    if (!*found) co_return jsonError(408, "no matching message arrived");
    co_return web::JSONReply(200, CatcherEntryJSON(**found));
  }
  co_return jsonError(404, "not found");
}

asio::awaitable<web::Response> Server::handleCatcher(const web::Request& req, const Call& call) {
  const auto& svc = deps_.catcher;
  if (!svc) co_return web::NotFoundReply();
  const std::string csrf = call.sessionID.empty() ? catcherToken_ : call.csrf;
  auto parsed = web::ParseQuery(req.RawQuery);
  if (!parsed) co_return web::PlainError(400, "bad query string");
  const web::Values& v = *parsed;
  const std::vector<std::string> parts = split(req.Path);  // "catcher", ...
  const bool get = req.Method == "GET" || req.Method == "HEAD";

  if (parts.size() == 1) {
    if (!get) co_return web::PlainError(405, "GET only");
    CatcherList list;
    list.query = v.Get("q");
    list.inbox = v.Get("inbox");
    list.offset = number(v.Get("offset")).value_or(0);
    list.limit = kDefaultLimit;
    list.csrf = csrf;
    list.generation = svc->Generation();
    auto page = co_await svc->List(queryOf(v), list.limit, list.offset);
    if (!page) co_return web::PlainError(500, page.error().Message());
    list.page = std::move(*page);
    auto inboxes = co_await svc->Inboxes();
    if (inboxes) list.inboxes = std::move(*inboxes);
    co_return htmlPage(CatcherListHTML(list));
  }
  if (parts.size() == 2 && parts[1] == "events") {
    if (!get) co_return web::PlainError(405, "GET only");
    std::string last = req.Header.Get("Last-Event-ID");
    if (last.empty()) last = v.Get("since");
    const int64_t seen = number(last).value_or(svc->Generation());
    const int64_t now = co_await svc->Changed(seen, kEventsHold);
    std::string body = "retry: 500\n";
    body += now > seen ? "id: " + std::to_string(now) + "\ndata: " + std::to_string(now) + "\n\n"
                       : ": idle\n\n";
    web::Response res = bytesReply(std::move(body), "text/event-stream");
    res.Header.Set("Cache-Control", "no-store");
    co_return res;
  }
  if (parts.size() == 2 && parts[1] == "delete") {
    if (req.Method != "POST") co_return web::PlainError(405, "POST only");
    auto form = web::ParseForm(req);
    if (!form) co_return web::PlainError(400, "bad form");
    if (!catcherFormOK(*form, call)) co_return web::PlainError(403, "csrf mismatch");
    auto n = co_await svc->DeleteMatching(queryOf(*form));
    if (!n) co_return web::PlainError(500, n.error().Message());
    co_return web::RedirectReply(303, "/catcher");
  }
  const auto id = number(parts.size() >= 2 ? parts[1] : "");
  if (!id) co_return web::NotFoundReply();
  if (parts.size() == 3 && parts[2] == "delete") {
    if (req.Method != "POST") co_return web::PlainError(405, "POST only");
    auto form = web::ParseForm(req);
    if (!form) co_return web::PlainError(400, "bad form");
    if (!catcherFormOK(*form, call)) co_return web::PlainError(403, "csrf mismatch");
    auto n = co_await svc->Delete(*id);
    if (!n) co_return web::PlainError(500, n.error().Message());
    co_return web::RedirectReply(303, "/catcher");
  }
  if (parts.size() == 3 && parts[2] == "release") {
    if (req.Method != "POST") co_return web::PlainError(405, "POST only");
    auto form = web::ParseForm(req);
    if (!form) co_return web::PlainError(400, "bad form");
    if (!catcherFormOK(*form, call)) co_return web::PlainError(403, "csrf mismatch");
    if (!svc->CanRelease()) co_return web::PlainError(409, "no dev_release server is configured");
    auto report = co_await svc->Release(*id, recipientList(form->Get("recipients")));
    if (!report) co_return web::PlainError(500, report.error().Message());
    if (!*report) co_return web::NotFoundReply();
    co_return bytesReply(releaseText(**report), "text/plain; charset=utf-8");
  }
  if (!get) co_return web::PlainError(405, "GET only");
  auto detail = co_await svc->Open(*id);
  if (!detail) co_return web::PlainError(500, detail.error().Message());
  if (!*detail) co_return web::NotFoundReply();
  const bool remote = v.Get("remote") == "1";
  if (parts.size() == 2) {
    if ((*detail)->entry.Unread) (void)co_await svc->MarkRead(*id);
    std::string tab = v.Get("tab");
    if (tab.empty()) tab = (*detail)->parsed.HTML.empty() ? "text" : "html";
    if (tab == "delivery") co_await svc->Routes(**detail);
    co_return htmlPage(CatcherMessageHTML(**detail, tab, csrf, remote, svc->CanRelease()));
  }
  if (parts.size() == 3 && parts[2] == "html") {
    web::Response res = web::HTMLReply(200, CatcherFrameHTML(**detail));
    res.Header.Set("Content-Security-Policy", CatcherFramePolicy(remote));
    res.Header.Set("X-Frame-Options", "SAMEORIGIN");
    co_return res;
  }
  if (parts.size() == 3 && parts[2] == "raw") {
    co_return bytesReply(std::move((*detail)->raw), "text/plain; charset=utf-8");
  }
  if (parts.size() == 4 && parts[2] == "attachments") {
    co_return attachmentReply(**detail, parts[3]);
  }
  co_return web::NotFoundReply();
}

}  // namespace postern::admin
