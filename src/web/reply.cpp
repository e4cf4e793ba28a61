// Canned replies; see reply.h.
#include "web/reply.h"

namespace postern::web {

Response PlainError(int status, std::string_view message) {
  Response res;
  res.Status = status;
  res.Header.Set("Content-Type", "text/plain; charset=utf-8");
  res.Header.Set("X-Content-Type-Options", "nosniff");
  res.Body = std::string(message) + "\n";
  return res;
}

Response NotFoundReply() { return PlainError(404, "404 page not found"); }

Response JSONReply(int status, std::string jsonBody) {
  Response res;
  res.Status = status;
  res.Header.Set("Content-Type", "application/json");
  res.Body = std::move(jsonBody);
  res.Body += '\n';
  return res;
}

Response HTMLReply(int status, std::string html) {
  Response res;
  res.Status = status;
  res.Header.Set("Content-Type", "text/html; charset=utf-8");
  res.Body = std::move(html);
  return res;
}

Response RedirectReply(int status, std::string_view location) {
  Response res;
  res.Status = status;
  res.Header.Set("Location", std::string(location));
  res.Header.Set("Content-Type", "text/html; charset=utf-8");
  res.Body =
      "<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n";
  return res;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace postern::web
