// "host:port" texts as listeners, remote addresses and Host headers carry
// them: "127.0.0.1:25", "[::1]:8080", ":80", "mx.example:443". Splitting is
// strict (a bare IPv6 address has no port, so "::1" is refused); guards
// that accept a bare host fall back to the whole text themselves.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace postern::web {

// {host, port} with IPv6 brackets removed; errors read like
// "address ::1: too many colons in address".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace postern::web
