// The metadata record of a queued message (<id>.meta.json): envelope, a few
// headers for display, retry state and the delivery plan. EncodeMeta gives
// the exact bytes of the file form; DecodeMeta ignores unknown keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace postern::message {

inline constexpr std::string_view kActionLocalInbox = "local_inbox";
inline constexpr std::string_view kActionForward = "forward";
inline constexpr std::string_view kActionRelaySMTP = "relay_smtp";

struct Envelope {
  std::string MailFrom;  // without angle brackets; empty for the null sender
  // Forward paths as accepted. nullopt is written as null, an empty list as [].
  std::optional<std::vector<std::string>> RcptTo;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct DeliveryAction {
  std::string Kind;
  std::string Mailbox;    // "local_inbox"
  std::string ForwardTo;  // "forward", "relay_smtp"
  bool Done = false;
  // Written when a bounce that sends a notice gives up on this action: its
  // RFC 3463 status and the remote reply (or our error). Empty otherwise.
  std::string Status{};
  std::string Diagnostic{};
  // Refused for good: the walk went on with the other actions, and the
  // message bounces once they are over. Detail is that failure's text.
  // Both absent unless an action failed.
  bool Failed = false;
  std::string Detail{};

  friend bool operator==(const DeliveryAction&, const DeliveryAction&) = default;
};

struct DeliveryState {
  // nullopt is written as null, an empty list as [].
  std::optional<std::vector<DeliveryAction>> Actions;
  // The plan was made from the envelope of a record queued without one: it
  // stands for the old whole-envelope delivery. Absent otherwise.
  bool Legacy = false;

  friend bool operator==(const DeliveryState&, const DeliveryState&) = default;
};

struct Meta {
  std::string QueueID;
  base::Time CreatedAt;
  message::Envelope Envelope;
  std::map<std::string, std::string> ParsedHeaders;  // byte-ordered keys
  int64_t Attempts = 0;
  base::Time NextAttempt;
  std::string LastError;
  std::string LastResponse;
  std::optional<DeliveryState> Delivery;  // absent: the legacy whole-envelope path
  // A bounce that sends a notice: the notice's queue identifier, chosen and
  // written before the message moves to bounce, and whether the notice is
  // queued. Both absent in every other record, and in files written before
  // they existed.
  std::string NoticeID;
  bool NoticeQueued = false;
  // The domain whose DKIM keys sign each copy that leaves for another
  // server: written at intake only when the author's (From:) domain had a
  // key and the client was one we vouch for, or for our own notices.
  // Absent in every other record.
  std::string DKIMDomain{};

  friend bool operator==(const Meta&, const Meta&) = default;
};

// The file form: two-space indentation, no trailing newline.
std::string EncodeMeta(const Meta& meta);
base::Result<Meta> DecodeMeta(std::string_view json);

}  // namespace postern::message
