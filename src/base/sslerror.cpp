// OpenSSL's error text; see sslerror.h.
#include "base/sslerror.h"

#include <openssl/err.h>

namespace postern::base {

// Peeks at the chosen end of the thread's error queue, empties the queue, then formats the saved
// code.
std::string SSLErrorText(SSLQueued which) {
  const unsigned long code = which == SSLQueued::First ? ERR_peek_error() : ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace postern::base
