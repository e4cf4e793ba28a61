// What an operator may do to queued mail: make a deferred message due now,
// so the queue manager's next scan takes it, or delete a deferred or bounced
// one. Incoming and active mail is never touched, nor a message the queue
// manager holds at that moment (Repository::Owners): every action claims
// the message before it reads or changes anything, so it never writes
// beside the queue manager. Every action and every refusal is logged;
// errors are values. Blocking.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "queue/inspect.h"

namespace postern::base {
class Logger;
}

namespace postern::queue {

class Repository;

// "message is not deferred": retry of a message in another state.
extern const base::Error ErrNotDeferred;
// "message is in delivery": the message is incoming or active, the queue
// manager holds it, or (for a delete) it is due; ask again after the attempt.
extern const base::Error ErrInDelivery;

enum class RetryOutcome {
  MadeDue,     // its next attempt is now; the next scan takes it
  AlreadyDue,  // the next scan takes it anyway; nothing was changed
};

// Who asked, for the log: "api", "console".
struct Actor {
  std::string_view Origin;
  std::string_view Remote;  // client address, may be empty
};

// Makes one deferred message due now (its record's next attempt becomes
// now). ErrInvalidID, ErrNotFound, ErrNotDeferred, ErrInDelivery, or a
// file-system error.
base::Result<RetryOutcome> Retry(const Repository& repo, std::string_view id, base::Time now,
                                 base::Logger& log, const Actor& actor);

// Retry for every deferred message; returns how many were made due.
// Messages that leave the deferred directory meanwhile, or that the queue
// manager holds at that moment, are passed over.
base::Result<size_t> RetryAll(const Repository& repo, base::Time now, base::Logger& log,
                              const Actor& actor);

// Removes a deferred or bounced message for good; returns the state it was
// in. ErrInvalidID, ErrNotFound, ErrInDelivery, or a file-system error.
// Crash-safe: an interrupted delete finishes at the next start-up repair.
base::Result<State> Delete(const Repository& repo, std::string_view id, base::Time now,
                           base::Logger& log, const Actor& actor);

}  // namespace postern::queue
