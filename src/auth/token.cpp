// NewToken: getrandom(2) without flags blocks only until the kernel's pool
// is first seeded, and then never returns short reads of 16 bytes.
#include "auth/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace postern::auth {

base::Result<std::string> NewToken() {
  uint8_t raw[16];
  size_t have = 0;
  while (have < sizeof raw) {
    const ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("getrandom", "", errno));
    }
    have += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace postern::auth
