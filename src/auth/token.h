// Random tokens for console sessions and CSRF: 16 bytes from the kernel's
// secure random source, written as 32 lower-case hexadecimal characters.
// Thread-safe and stateless. A random source that fails is an error value,
// never a weak token.
#pragma once

#include <string>

#include "base/error.h"

namespace postern::auth {

base::Result<std::string> NewToken();

}  // namespace postern::auth
