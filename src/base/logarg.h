// Text a client sent, as a log line carries it: cut so that no client can
// make one line of the log arbitrarily long. Pure.
#pragma once

#include <string>
#include <string_view>

namespace postern::base {

// At most 256 bytes of arg, then "…" when there was more.
std::string LogArg(std::string_view arg);

}  // namespace postern::base
