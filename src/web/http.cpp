// Header fields, request-target parsing and status texts; see http.h.
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "web/path.h"

namespace postern::web {

namespace urls = boost::urls;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

boost::asio::awaitable<Response> callSync(
    std::shared_ptr<std::function<Response(const Request&)>> fn, const Request& req) {
  co_return (*fn)(req);
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.Name, name)) return f.Value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (equalFold(f.Name, name)) out.push_back(f.Value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [name](const Field& f) { return equalFold(f.Name, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.push_back(Field{std::string(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const Field& f) { return equalFold(f.Name, name); });
}

base::Result<Request> NewRequest(std::string method, std::string_view target) {
  Request req;
  req.Method = std::move(method);
  req.Target = std::string(target);
  std::string_view rawPath;
  std::string_view rawQuery;
  if (!target.empty() && target.front() == '/') {
    const std::size_t q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) rawQuery = target.substr(q + 1);
  } else {
    // Absolute form, as proxies send it; only the path and query matter here.
    auto u = urls::parse_absolute_uri(target);
    if (!u || (u->scheme_id() != urls::scheme::http && u->scheme_id() != urls::scheme::https)) {
      return base::Fail("invalid request target " + std::string(target));
    }
    rawPath = u->encoded_path();
    if (rawPath.empty()) rawPath = "/";
    if (rawPath.front() != '/') return base::Fail("invalid request target " + std::string(target));
    rawQuery = u->encoded_query();
  }
  if (!urls::make_pct_string_view(rawPath)) {
    return base::Fail("invalid URL escape in " + std::string(rawPath));
  }
  req.RawPath = std::string(rawPath);
  req.RawQuery = std::string(rawQuery);
  req.Path = DecodePath(rawPath);
  return req;
}

Handler Sync(std::function<Response(const Request&)> fn) {
  auto shared = std::make_shared<std::function<Response(const Request&)>>(std::move(fn));
  return [shared](const Request& req) { return callSync(shared, req); };
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 424: return "Failed Dependency";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace postern::web
