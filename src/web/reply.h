// Ready-made replies shared by every HTTP front end: plain-text errors
// ("message\n", nosniff), JSON ("body\n"), HTML and redirects. JSON bodies
// are written with base::JSONWriter(0, true): compact, with "<", ">" and
// "&" escaped. Pure functions; nothing here fails.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace postern::web {

// message + "\n" as text/plain; charset=utf-8 with X-Content-Type-Options: nosniff.
Response PlainError(int status, std::string_view message);

// The multiplexer's reply for an unknown path: 404 "404 page not found\n".
Response NotFoundReply();

// jsonBody + "\n" as application/json.
Response JSONReply(int status, std::string jsonBody);

// An HTML page as text/html; charset=utf-8.
Response HTMLReply(int status, std::string html);

// status (301, 302, 303, 307, 308) with Location and a one-line HTML body
// linking to it.
Response RedirectReply(int status, std::string_view location);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

}  // namespace postern::web
