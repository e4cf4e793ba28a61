// The development outbox: in development mode every outgoing copy is written
// under <data>/dev/outbox as <name>.eml plus <name>.meta.json instead of being
// sent. Copies never overwrite each other, even within one clock reading.
// The files are not flushed to stable storage. Errors are values; all
// functions block and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace postern::devmode {

// What the outbox knows about one copy (<name>.meta.json).
struct OutboxMeta {
  base::Time Timestamp;       // time of writing, UTC
  std::string Kind;           // "forward" from the Dev sender
  std::string EnvelopeFrom;   // may be empty (null sender)
  std::string EnvelopeTo;     // the one recipient of this copy
  std::string SMTPHostname;   // the host name handed to the sender
  std::string Note;           // left out of the JSON when empty
  std::string QueueStyleID;   // left out of the JSON when empty
};

// The JSON form: two-space indentation, members in field order, no line end.
std::string EncodeOutboxMeta(const OutboxMeta& meta);

// <dataPath>/dev/outbox
std::string OutboxDir(std::string_view dataPath);

// Writes raw and its metadata into the outbox under "<unix nanos>-<queueRef>"
// (cut to 120 bytes); a name already taken gets "-1", "-2", ... appended.
base::Status WriteOutbox(std::string_view dataPath, std::string_view hostname,
                         std::string_view mailFrom, std::string_view to, std::string_view kind,
                         std::string_view note, std::string_view queueRef, std::string_view raw);

// The ".eml" files of the outbox (names only), oldest first; a missing outbox
// is an empty list.
base::Result<std::vector<std::string>> ListOutboxFiles(std::string_view dataPath);

// The path of one outbox file; a name with "/", "\" or ".." fails with
// "invalid basename". Neither existence nor extension is checked.
base::Result<std::string> OutboxMessagePath(std::string_view dataPath, std::string_view baseName);

// ---- internals, exposed for tests ----------------------------------------

// "<unixNanos>-<queueRef>" cut to its first 120 bytes.
std::string outboxName(int64_t unixNanos, std::string_view queueRef);

// WriteOutbox with the clock readings given: nameTime names the files, stamp
// goes into the metadata. Returns the name that was claimed.
base::Result<std::string> writeOutboxAt(std::string_view dataPath, std::string_view hostname,
                                        std::string_view mailFrom, std::string_view to,
                                        std::string_view kind, std::string_view note,
                                        std::string_view queueRef, std::string_view raw,
                                        base::Time nameTime, base::Time stamp);

}  // namespace postern::devmode
