// OpenSSL's error queue as text for our error values. Reading it empties
// this thread's queue, so one failure never shows up in another's report.
// Thread-safe: the queue is per thread.
#pragma once

#include <string>

namespace postern::base {

// Which of the queued errors a text names: OpenSSL queues the first failure
// it met first and the outer calls' complaints after it.
enum class SSLQueued { First, Last };

// The text of the first or last queued OpenSSL error ("error:1E08010C:
// DECODER routines::unsupported"), empty when none is queued; the queue is
// cleared either way.
std::string SSLErrorText(SSLQueued which = SSLQueued::Last);

}  // namespace postern::base
