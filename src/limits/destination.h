// Per-destination delivery limits as a pure state machine: the time and
// each send's outcome go in, permits come out. A destination keeps how many
// connections it has open, a connection limit that a 421 halves and
// successes grow back, the pause between deliveries, and whether it is
// down (then one probe per probe interval; the rest are deferred without a
// connection). No clocks, sockets or locks: the queue manager owns one
// table and touches it only from its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "config/destinations.h"

namespace postern::limits {

// What a send came to, as far as the destination's health goes.
enum class Answer {
  Delivered,    // the transaction went through (some recipients may have been refused)
  Refused,      // the peer answered and refused (a 5xx, a 4xx other than 421)
  Throttled,    // the peer said 421: too many connections or too fast
  Unreachable,  // no exchanger answered: refused, timed out, closed before its banner
};

struct Permit {
  enum class Kind {
    Go,     // send now; Finish must follow
    Wait,   // not now: ask again at Until, or when a send of it finishes (Until zero)
    Defer,  // the destination is down: defer without a connection
  };
  Kind kind = Kind::Go;
  base::Time Until{};
  bool Probe = false;  // Go: this send tells whether a down destination is back
};

class DestinationState {
 public:
  // The current connection limit (never above limits.Concurrency).
  int64_t Cap(const config::DestinationLimits& limits) const;
  int64_t Open() const { return open_; }
  bool Down() const { return down_; }
  base::Time NextProbe() const { return probeAt_; }
  const std::string& LastError() const { return lastError_; }
  // Nothing open, nothing lowered, not down, no delivery in the last ten
  // minutes (so no pause between deliveries is still running): the state
  // is that of a destination never seen, and may be dropped.
  bool Idle(base::Time now) const;

  // What Ask would say, without taking the permit.
  Permit Peek(const config::DestinationLimits& limits, base::Time now) const;
  // Peek, and on Go counts the connection as open.
  Permit Ask(const config::DestinationLimits& limits, base::Time now);
  // The send a Go permit allowed at started has ended at now. probeEvery
  // is the probe interval in force (the limits' own, or the retry
  // policy's first delay).
  void Finish(const config::DestinationLimits& limits, Answer answer, base::Time started,
              base::Time now, base::Duration probeEvery, std::string detail = {});

 private:
  int64_t open_ = 0;
  int64_t cap_ = 0;  // 0: not lowered, the configured limit
  base::Time lastStart_{};
  base::Time lastChange_{};  // when cap_ last moved
  bool down_ = false;
  bool probing_ = false;
  base::Time probeAt_{};
  std::string lastError_;
};

// Which destination a recipient's copy goes to: the receiver entry whose
// domains hold the domain (or a parent of it), else the first whose mx
// suffix ends the exchanger's name; else the domain itself with the
// defaults. exchanger may be empty (not looked up).
struct Match {
  std::string Key;
  config::DestinationLimits Limits;
};
Match MatchDestination(const config::DestinationSettings& settings, std::string_view domain,
                       std::string_view exchanger = {});

// The domain of an address ("" when it has none), lower case.
std::string DomainOf(std::string_view address);

// ids reordered so that destinations take turns: the first of each
// destination, then the second of each, and so on, destinations in the order
// they first appear; the order within a destination is kept. An id whose
// destination is unknown ("" from keyOf) is a destination of its own.
std::vector<std::string> FairOrder(const std::vector<std::string>& ids,
                                   const std::function<std::string(const std::string&)>& keyOf);

}  // namespace postern::limits
