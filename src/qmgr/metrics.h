// The queue manager's counters for the metrics page: outcomes per message
// and per plan action, bounces by reason, delivery notices, the protocol
// relayed mail travelled over, and how long delivered messages waited.
// Process-wide; updated with relaxed atomics from any thread, never locked.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/metrics.h"

namespace postern::qmgr {

enum class ActionKind { LocalInbox, Forward, RelaySMTP, Legacy, Unknown, Count };
enum class ActionResult { Delivered, Deferred, Bounced, Count };
enum class BounceReason { Permanent, Expired, UnknownAction, Count };

struct DeliveryMetrics {
  base::Counter Delivered;  // messages removed after every action was done
  base::Counter Deferred;   // messages moved to deferred
  base::Counter Bounced[static_cast<size_t>(BounceReason::Count)];
  base::Counter Actions[static_cast<size_t>(ActionKind::Count)]
                       [static_cast<size_t>(ActionResult::Count)];
  base::Counter NoticesQueued;
  base::Counter NoticesFailed;
  base::Counter RelayedTLS13;
  base::Counter RelayedTLS12;
  base::Counter RelayedPlain;
  // Seconds from acceptance to the removal of a delivered message.
  base::Histogram Latency{{0.5, 1, 2.5, 5, 10, 30, 60, 300, 900, 3600, 14400, 86400}};

  void CountAction(ActionKind kind, ActionResult result);
  // An SMTP delivery's protocol ("TLSv1.3", "TLSv1.2", "none"; others ignored).
  void CountRelayed(std::string_view tls);
};

DeliveryMetrics& Metrics();

ActionKind KindOf(std::string_view actionKind);

// Appends the families above to a metrics page.
void WriteMetrics(base::MetricsText& out);

}  // namespace postern::qmgr
