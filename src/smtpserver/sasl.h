// The SASL pieces of SMTP AUTH (PLAIN and LOGIN), free of sockets: base64
// as the mechanisms carry it and the PLAIN message's three fields. Pure
// functions; a malformed input is an empty optional, never an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postern::smtpserver {

// Standard base64 with padding, no white space; "=" alone is the empty
// response of RFC 4954. Anything else malformed gives nullopt.
std::optional<std::string> decodeBase64(std::string_view text);

// "Username:" and "Password:" as LOGIN's challenges carry them.
inline constexpr std::string_view kLoginUserChallenge = "VXNlcm5hbWU6";
inline constexpr std::string_view kLoginPasswordChallenge = "UGFzc3dvcmQ6";

struct PlainCredentials {
  std::string authzid;  // empty: act as authcid
  std::string authcid;
  std::string password;
};

// authzid NUL authcid NUL password (RFC 4616); nullopt unless there are
// exactly two NULs and authcid and password are not empty.
std::optional<PlainCredentials> parsePlain(std::string_view message);

}  // namespace postern::smtpserver
