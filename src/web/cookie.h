// Cookies: reading one by name from the request's Cookie headers, and
// building Set-Cookie values. Malformed cookies in a request are skipped,
// never an error; a cookie whose name is not a token is not sent at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace postern::web {

// The value of the first cookie called name over all Cookie headers, with
// surrounding double quotes removed; nullopt when there is none.
std::optional<std::string> GetCookie(const Request& req, std::string_view name);

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;           // omitted when empty
  std::optional<int> MaxAge;  // omitted when unset; 0 or less is sent as "Max-Age=0"
  bool HttpOnly = false;
  bool Secure = false;
  web::SameSite SameSite = web::SameSite::Unset;
};

// "name=value; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax", or
// "" when the name is not a valid token. Bytes a cookie value may not hold
// are dropped; a value with a blank or a comma is quoted.
std::string SetCookieValue(const Cookie& cookie);

// Adds the Set-Cookie header (nothing when SetCookieValue gives "").
void SetCookie(Response& res, const Cookie& cookie);

}  // namespace postern::web
