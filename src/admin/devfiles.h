// The disk side of the development viewers and the dashboard counts: one
// message of a local inbox or of the fake outbox with its metadata, the
// number of delivered .eml files, and the queue's per-state counts. Every
// function blocks on the file system: call it from the blocking pool.
// Failures become the page's error line or a zero count, never a throw. A
// message is opened through directory handles below the data directory
// that never follow a link, so names, symbolic links and encoded tricks
// cannot reveal other files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::queue {
class Repository;
}

namespace postern::admin {

struct RawMessage;

// The dev_raw page's data for the trimmed query values kind, mb and file.
// With maildir (server.mailbox_format: maildir) an inbox file may also be a
// Maildir message as the inbox listing names it ("Maildir/new/<name>").
RawMessage readRawMessage(std::string_view dataPath, std::string_view kind, std::string_view mb,
                          std::string_view file, bool maildir = false);

// Files (not directories) named *.eml anywhere under <dataPath>/mailboxes;
// unreadable parts are skipped.
int64_t inboxCount(std::string_view dataPath);

struct QueueCounts {
  int64_t incoming = 0, active = 0, deferred = 0, bounce = 0;
};
// Zero counts without a repository; listing errors count what was listed.
QueueCounts queueCounts(const queue::Repository* repo);

// JSON text re-indented with two blanks per level, members and numbers as
// written; none when the text is not valid JSON.
std::optional<std::string> reindentJSON(std::string_view text);

}  // namespace postern::admin
