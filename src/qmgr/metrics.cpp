// The queue manager's metrics and their names on the metrics page; see
// metrics.h. Cannot fail.
#include "qmgr/metrics.h"

#include <cstdint>

#include "message/meta.h"

namespace postern::qmgr {

namespace {

constexpr const char* kKindNames[] = {"local_inbox", "forward", "relay_smtp", "legacy",
                                      "unknown"};
constexpr const char* kResultNames[] = {"delivered", "deferred", "bounced"};
constexpr const char* kReasonNames[] = {"permanent", "expired", "unknown_action"};

}  // namespace

DeliveryMetrics& Metrics() {
  static DeliveryMetrics metrics;
  return metrics;
}

void DeliveryMetrics::CountAction(ActionKind kind, ActionResult result) {
  Actions[static_cast<size_t>(kind)][static_cast<size_t>(result)].Add();
}

void DeliveryMetrics::CountRelayed(std::string_view tls) {
  if (tls == "TLSv1.3") {
    RelayedTLS13.Add();
  } else if (tls == "TLSv1.2") {
    RelayedTLS12.Add();
  } else if (tls == "none") {
    RelayedPlain.Add();
  }
}

ActionKind KindOf(std::string_view actionKind) {
  if (actionKind == message::kActionLocalInbox) return ActionKind::LocalInbox;
  if (actionKind == message::kActionForward) return ActionKind::Forward;
  if (actionKind == message::kActionRelaySMTP) return ActionKind::RelaySMTP;
  return ActionKind::Unknown;
}

void WriteMetrics(base::MetricsText& out) {
  DeliveryMetrics& m = Metrics();
  out.Family("postern_messages_delivered_total",
             "Messages removed from the queue after every delivery action was done.", "counter");
  out.Sample("postern_messages_delivered_total", {}, m.Delivered.Value());
  out.Family("postern_messages_deferred_total",
             "Messages moved to the deferred directory after a temporary failure.", "counter");
  out.Sample("postern_messages_deferred_total", {}, m.Deferred.Value());
  out.Family("postern_messages_bounced_total",
             "Messages moved to the bounce directory, by reason.", "counter");
  for (size_t r = 0; r < static_cast<size_t>(BounceReason::Count); ++r) {
    out.Sample("postern_messages_bounced_total", {{"reason", kReasonNames[r]}},
               m.Bounced[r].Value());
  }
  out.Family("postern_delivery_actions_total",
             "Delivery plan actions by kind and by what became of the message.", "counter");
  for (size_t k = 0; k < static_cast<size_t>(ActionKind::Count); ++k) {
    for (size_t r = 0; r < static_cast<size_t>(ActionResult::Count); ++r) {
      out.Sample("postern_delivery_actions_total",
                 {{"kind", kKindNames[k]}, {"result", kResultNames[r]}},
                 m.Actions[k][r].Value());
    }
  }
  out.Family("postern_relayed_total",
             "Messages handed to another server over SMTP, by the protocol used.", "counter");
  out.Sample("postern_relayed_total", {{"tls", "TLSv1.3"}}, m.RelayedTLS13.Value());
  out.Sample("postern_relayed_total", {{"tls", "TLSv1.2"}}, m.RelayedTLS12.Value());
  out.Sample("postern_relayed_total", {{"tls", "none"}}, m.RelayedPlain.Value());
  out.Family("postern_bounce_notices_total",
             "Delivery status notifications queued for senders of bounced messages, and "
             "attempts that failed.",
             "counter");
  out.Sample("postern_bounce_notices_total", {{"result", "queued"}}, m.NoticesQueued.Value());
  out.Sample("postern_bounce_notices_total", {{"result", "failed"}}, m.NoticesFailed.Value());
  out.Family("postern_delivery_latency_seconds",
             "Time from acceptance to complete delivery of a message.", "histogram");
  out.HistogramSamples("postern_delivery_latency_seconds", {}, m.Latency.Read());
}

}  // namespace postern::qmgr
