// Addresses as the configuration and every component compare them: one
// normalisation, and one parser of an RFC 5322 mailbox. Pure; errors are
// values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::config {

// The one address normalisation every component compares addresses with:
// trim; parse "Name <a@b>" forms; require "@"; lower-case.
base::Result<std::string> NormalizeAddress(std::string_view addr);
// One RFC 5322 mailbox, bare or "Name <local@domain>", comments allowed,
// lists and groups refused: the address as written ("malformed address:
// <why>" otherwise). Nothing is lower-cased.
base::Result<std::string> ParseMailbox(std::string_view text);

}  // namespace postern::config
