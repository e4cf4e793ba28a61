// Reading the queue for an operator: counts per state, one page of messages
// with their metadata, one message with its header block. A page costs one
// directory read per state plus one metadata read and one stat per message
// shown, however many messages wait. Read-only and blocking (run it on the
// blocking pool); a message that moves or goes while it is read is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "message/meta.h"

namespace postern::queue {

class Repository;

enum class State { Incoming, Active, Deferred, Bounce };
inline constexpr std::array<State, 4> kAllStates = {State::Incoming, State::Active,
                                                    State::Deferred, State::Bounce};

// "incoming", "active", "deferred", "bounce": the directory names.
std::string_view StateName(State state);
std::optional<State> ParseState(std::string_view name);
// The state's directory under the repository's root.
std::string StatePath(const Repository& repo, State state);

// "message not found": no complete message with that identifier in any
// state directory.
extern const base::Error ErrNotFound;
// "invalid queue id": not of the form intake gives identifiers
// (decimal digits, "-", 16 lower-case hexadecimal digits); such a text
// never reaches a path.
extern const base::Error ErrInvalidID;
bool ValidQueueID(std::string_view id);

// The state whose directory holds both files of the message, if any. A
// message in the middle of a move is found in neither.
std::optional<State> Locate(const Repository& repo, const std::string& id);

struct Summary {
  std::string QueueID;
  State InState = State::Incoming;
  int64_t Size = 0;  // bytes of the raw message
  message::Meta Meta;
  // Set when the metadata file exists but does not decode; Meta is then
  // empty but for QueueID.
  std::string MetaError;
};

struct Listing {
  std::array<size_t, 4> Counts{};  // complete messages per state, kAllStates order
  size_t Total = 0;                // messages in the states asked for
  std::vector<Summary> Messages;   // at most limit, from offset on
};

// Messages of the given states, each state in acceptance order, the states
// in the order given; skips offset of them and reads at most limit.
base::Result<Listing> List(const Repository& repo, std::span<const State> states, size_t offset,
                           size_t limit);

struct Detail {
  Summary Message;
  // The header block as (name, unfolded value) pairs, in order. At most the
  // first kHeaderReadLimit bytes of the message are read.
  std::vector<std::pair<std::string, std::string>> Headers;
  bool HeadersTruncated = false;
};
inline constexpr size_t kHeaderReadLimit = 64 * 1024;

// One message wherever it is; ErrInvalidID or ErrNotFound (wrapped with the
// identifier) when there is none to show.
base::Result<Detail> Inspect(const Repository& repo, std::string_view id);

}  // namespace postern::queue
