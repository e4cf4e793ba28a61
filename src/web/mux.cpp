// Pattern matching and the multiplexer's own replies; see mux.h.
#include "web/mux.h"

#include <string>
#include <utility>
#include <vector>

#include "web/path.h"
#include "web/reply.h"

namespace postern::web {

namespace {

struct Route {
  std::string pattern;
  std::vector<std::string> elems;  // without the trailing "" of a subtree
  bool subtree = false;
  Handler handler;
};

bool hasPrefix(const std::vector<std::string>& segs, const std::vector<std::string>& prefix) {
  if (segs.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (segs[i] != prefix[i]) return false;
  }
  return true;
}

bool matches(const Route& r, const std::vector<std::string>& segs) {
  if (r.subtree) return segs.size() > r.elems.size() && hasPrefix(segs, r.elems);
  return segs == r.elems;
}

std::string withQuery(std::string path, const Request& req) {
  if (!req.RawQuery.empty()) path += "?" + req.RawQuery;
  return path;
}

boost::asio::awaitable<Response> ready(Response res) { co_return res; }

}  // namespace

struct Mux::Routes {
  std::vector<Route> list;
};

Mux::Mux() : routes_(std::make_shared<Routes>()) {}

base::Status Mux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || CleanPath(pattern) != pattern) {
    return base::Fail("web: invalid pattern " + std::string(pattern));
  }
  if (!handler) return base::Fail("web: no handler for " + std::string(pattern));
  for (const Route& r : routes_->list) {
    if (r.pattern == pattern) return base::Fail("web: multiple registrations for " + r.pattern);
  }
  Route route;
  route.pattern = std::string(pattern);
  route.subtree = pattern.back() == '/';
  route.elems = PathSegments(pattern);
  if (route.subtree) route.elems.pop_back();
  route.handler = std::move(handler);
  routes_->list.push_back(std::move(route));
  return {};
}

boost::asio::awaitable<Response> Mux::Serve(const Request& req) const {
  const std::string clean = CleanPath(req.RawPath);
  if (clean != req.RawPath) return ready(RedirectReply(301, withQuery(clean, req)));

  const std::vector<std::string> segs = PathSegments(req.RawPath);
  const Route* best = nullptr;
  bool exact = false;
  bool subtreeRoot = false;  // "/x" asked for and only "/x/" exists
  for (const Route& r : routes_->list) {
    if (!r.subtree && r.elems == segs) exact = true;
    if (r.subtree && r.elems == segs) subtreeRoot = true;
    if (matches(r, segs) && (best == nullptr || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  if (subtreeRoot && !exact) return ready(RedirectReply(301, withQuery(req.RawPath + "/", req)));
  if (best == nullptr) return ready(NotFoundReply());
  // The routes outlive the call: the server holds them through AsHandler.
  return best->handler(req);
}

Handler Mux::AsHandler() const {
  return [routes = routes_](const Request& req) {
    Mux view;
    view.routes_ = routes;
    return view.Serve(req);
  };
}

}  // namespace postern::web
