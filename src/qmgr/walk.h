// The delivery of one message as a pure walk over its plan, the way the
// SMTP session is a pure protocol: given the record and what the last step
// came to, Next changes the record (done marks, retry state, the failure a
// notice reports) and says what to do now: store a mailbox copy, send a
// copy, write the record, or end by removing, deferring or bouncing the
// message. No files, sockets or clocks here; the delivery coroutine does
// the I/O and reports back. Total: every record and outcome has an answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/server.h"
#include "deliver/result.h"
#include "message/meta.h"
#include "qmgr/metrics.h"

namespace postern::config {
class Config;
}

namespace postern::qmgr {

// What the walk needs of the configuration and the scan.
struct Policy {
  bool Notices = false;  // BounceNotices: a bounce records what its notice reports
  base::Duration Lifetime{config::kDefaultMaxQueueLifetimeDuration};
  std::string LifetimeText{config::kDefaultMaxQueueLifetime};
  config::RetryPolicy Retry;
  base::Time Now;  // the scan's now: the base of retry times and of the lifetime
};

Policy PolicyOf(const config::Config& cfg, base::Time now);

// What the last step came to.
struct Outcome {
  enum class Kind {
    Begin,        // nothing yet: the record has just been read
    Stored,       // the mailbox copy of Action is made
    StoreFailed,  // it could not be made: Error
    Sent,         // the sender answered for Action: Result (for a mailbox copy
                  // handed over, the store's peer did)
    Recorded,     // the record was written back (Action: the step it records)
  };
  Kind kind = Kind::Begin;
  size_t Action = 0;
  deliver::Result Result{};
  std::string Error{};

  static Outcome Begin() { return {}; }
  static Outcome Stored(size_t action) { return {Kind::Stored, action}; }
  static Outcome StoreFailed(size_t action, std::string error) {
    return {Kind::StoreFailed, action, {}, std::move(error)};
  }
  static Outcome Sent(size_t action, deliver::Result result) {
    return {Kind::Sent, action, std::move(result)};
  }
  static Outcome Recorded(size_t action) { return {Kind::Recorded, action}; }
};

// The step Record takes for a plan it has just made (no action recorded).
inline constexpr size_t kNewPlan = static_cast<size_t>(-1);

// What to do now.
struct Effect {
  enum class Kind {
    Store,   // copy the message into the mailbox of Action ("local_inbox"), or
             // hand it to the store's peer
    Send,    // send it to the target of Action ("forward", "relay_smtp")
    Record,  // write the record into active, then report Recorded(Action)
    Remove,  // every action is done: remove the message
    Defer,   // move the message to deferred with the record
    Bounce,  // move it to bounce with the record
  };
  Kind kind = Kind::Remove;
  size_t Action = 0;
  // Store: no action is left after it, so neither is a record of it.
  bool Last = false;
  // The action carried out and recorded just now: its success is reported
  // (logged, counted) before this effect is carried out.
  std::optional<size_t> Done{};
  // Defer, Bounce: whose failure it is, counted as deferred or bounced
  // (none: the end of a bounce decided before, counted then). Record: the
  // action refused for good just now, counted as bounced; the walk goes on
  // without it and the message bounces once every action is over.
  std::optional<ActionKind> Failed{};
  // Bounce: the reason counted once it is in bounce (none as above), and
  // whether it is logged as a permanent failure.
  std::optional<BounceReason> Reason{};
  bool Logged = true;
  // Defer: the failure's own text (the record's last error).
  std::string Detail{};
};

// The walk's one step. meta is the record as last read or changed here;
// last is what the previous effect came to (Begin at the start).
Effect Next(message::Meta& meta, const Outcome& last, const Policy& policy);

// True when the record has at least one plan action.
bool HasPlan(const message::Meta& meta);

// A record queued without a plan gets one when it is first read: one
// "relay_smtp" action per distinct recipient (normalised), as the router
// makes for a recipient it relays, so that progress is kept per recipient
// and a domain that took the message never gets it again. Recipients that
// are no address are left out, as sending left them out.
std::vector<message::DeliveryAction> PlanFromEnvelope(const message::Envelope& envelope);

}  // namespace postern::qmgr
