// Queue identifiers; see id.h. Safe to call from any thread: the clock and
// OpenSSL's random generator are both thread-safe. A failing random source
// is the only error.
#include "message/id.h"

#include <chrono>
#include <cstdint>

#include <openssl/rand.h>

#include "base/sslerror.h"

namespace postern::message {

base::Result<std::string> NewQueueID() {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    std::string why = base::SSLErrorText(base::SSLQueued::First);
    if (why.empty()) why = "random source failed";
    return base::FailWrap("rand: ", base::Error(why));
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = std::to_string(now);
  id += '-';
  for (unsigned char b : rnd) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

}  // namespace postern::message
