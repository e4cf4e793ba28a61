// The .env loader: fills environment variables that are not set yet from
// KEY=value lines of a file, so secrets can live beside the binary without
// ever overriding the real environment. A missing file is no error; any
// other failure is returned as a value and earlier lines stay set.
#pragma once

#include <string>

#include "base/error.h"

namespace postern::dotenv {

// The longest line accepted, line end included.
inline constexpr size_t kMaxLine = 65536;

base::Status Load(const std::string& path);

}  // namespace postern::dotenv
