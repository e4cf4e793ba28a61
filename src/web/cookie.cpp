// Cookie parsing and Set-Cookie building; see cookie.h.
#include "web/cookie.h"

#include <algorithm>
#include <string_view>

namespace postern::web {

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return isTokenChar(c); });
}

bool isCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value without its quotes, or nullopt when it holds forbidden bytes.
std::optional<std::string_view> cookieValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (!std::ranges::all_of(v, [](char c) { return isCookieValueByte(c); })) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> GetCookie(const Request& req, std::string_view name) {
  for (const std::string& line : req.Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = part.substr(0, eq);
      if (key != name || !isToken(key)) continue;
      if (auto v = cookieValue(part.substr(eq + 1))) return std::string(*v);
    }
  }
  return std::nullopt;
}

std::string SetCookieValue(const Cookie& cookie) {
  if (!isToken(cookie.Name)) return {};
  std::string value;
  for (char c : cookie.Value) {
    if (isCookieValueByte(static_cast<unsigned char>(c))) value += c;
  }
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = cookie.Name + "=" + value;
  if (!cookie.Path.empty()) {
    std::string path;
    for (char c : cookie.Path) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f && c != ';') path += c;
    }
    out += "; Path=" + path;
  }
  if (cookie.MaxAge) out += "; Max-Age=" + std::to_string(std::max(*cookie.MaxAge, 0));
  if (cookie.HttpOnly) out += "; HttpOnly";
  if (cookie.Secure) out += "; Secure";
  switch (cookie.SameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Unset: break;
  }
  return out;
}

void SetCookie(Response& res, const Cookie& cookie) {
  std::string line = SetCookieValue(cookie);
  if (!line.empty()) res.Header.Add("Set-Cookie", std::move(line));
}

}  // namespace postern::web
