// Internal to the web package: the checks every header field passes before
// it goes on the wire, server replies and client requests alike, so that no
// value taken from a peer can start another field or end the header.
#pragma once

#include <string>
#include <string_view>

namespace postern::web {

// A field name must be a token (RFC 9110); others are not sent.
bool ValidFieldName(std::string_view name);

// CR, LF and NUL in a value become blanks.
std::string FieldValue(std::string value);

}  // namespace postern::web
