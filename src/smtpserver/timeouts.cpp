// The bound on the whole of DATA; see timeouts.h.
#include "smtpserver/timeouts.h"

#include <algorithm>

namespace postern::smtpserver {

// Time maxBytes needs at DataBytesPerSecond, held between Read and the larger of Read and DataMax:
// by default 20'000'000 bytes get 2'000 s. A rate of zero or less gives Read.
std::chrono::milliseconds DataPhaseLimit(int64_t maxBytes, const Timeouts& t) {
  const double atRate = t.DataBytesPerSecond > 0
                            ? 1000.0 * static_cast<double>(std::max<int64_t>(maxBytes, 0)) /
                                  static_cast<double>(t.DataBytesPerSecond)
                            : 0.0;
  const auto most = std::max(t.Read, t.DataMax);
  // Compared as double, because casting a value beyond int64_t would be undefined.
  if (atRate >= static_cast<double>(most.count())) return most;
  return std::max(t.Read, std::chrono::milliseconds(static_cast<int64_t>(atRate)));
}

}  // namespace postern::smtpserver
