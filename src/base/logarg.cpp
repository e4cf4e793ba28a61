// Client text in log lines; see logarg.h.
#include "base/logarg.h"

#include <cstddef>

namespace postern::base {

std::string LogArg(std::string_view arg) {
  constexpr std::size_t kMax = 256;
  if (arg.size() <= kMax) return std::string(arg);
  std::string out(arg.substr(0, kMax));
  out += "\u2026";
  return out;
}

}  // namespace postern::base
