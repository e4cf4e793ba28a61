// Queue identifiers: "<unix nanoseconds>-<16 hex digits of 8 random bytes>".
// The fixed-width time stamp makes byte order the order of acceptance; the
// random part keeps identifiers made in the same nanosecond apart.
// Fails only when the system's secure random source does ("rand: <cause>").
#pragma once

#include <string>

#include "base/error.h"

namespace postern::message {

base::Result<std::string> NewQueueID();

}  // namespace postern::message
