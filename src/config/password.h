// Mailbox and console passwords: bcrypt hashing and checking. Every call
// blocks for the hash's cost; keep it off the network thread. Errors are
// values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::config {

// bcrypt: true when password matches hash ($2a$, $2b$ or $2y$). A
// malformed hash or a password with a NUL byte never matches; the final
// compare is constant-time. Blocks for the hash's cost (tens of ms): call
// it off the network thread. Thread-safe.
bool CheckBcrypt(std::string_view hash, std::string_view password);
// True for text shaped like a bcrypt hash: "$2a$", "$2b$" or "$2y$", a
// two-digit cost from 04 to 31, "$" and 53 characters of its alphabet.
bool IsBcryptHash(std::string_view hash);
// A new "$2b$" hash of password with cost kPasswordCost and a random salt.
// Fails with ErrUnusablePassword ("unusable password: <why>") for an empty
// password, one with a NUL byte or one longer than the 72 bytes bcrypt
// reads (a longer one would match by its prefix alone); with another error
// when bcrypt or the random source fails. Blocks like CheckBcrypt.
extern const base::Error ErrUnusablePassword;
inline constexpr int kPasswordCost = 10;
base::Result<std::string> HashPassword(std::string_view password);

}  // namespace postern::config
