// Path splitting and cleaning; see path.h.
#include "web/path.h"

#include <boost/url/pct_string_view.hpp>

namespace postern::web {

namespace urls = boost::urls;

std::string DecodePath(std::string_view raw) {
  auto pct = urls::make_pct_string_view(raw);
  if (!pct) return std::string(raw);  // cannot happen after NewRequest's check
  return pct->decode();
}

std::vector<std::string> PathSegments(std::string_view rawPath) {
  std::vector<std::string> out;
  if (!rawPath.empty() && rawPath.front() == '/') rawPath.remove_prefix(1);
  for (;;) {
    const std::size_t slash = rawPath.find('/');
    out.push_back(DecodePath(rawPath.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rawPath.remove_prefix(slash + 1);
  }
  return out;
}

std::string CleanPath(std::string_view rawPath) {
  if (rawPath.empty()) return "/";
  const bool trailingSlash = rawPath.back() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = rawPath;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty()) continue;
    const std::string decoded = DecodePath(elem);
    if (decoded == ".") continue;
    if (decoded == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(elem);
  }
  std::string out;
  for (std::string_view elem : kept) {
    out += '/';
    out.append(elem);
  }
  if (out.empty() || trailingSlash) out += '/';
  return out;
}

}  // namespace postern::web
