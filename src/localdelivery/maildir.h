// Local inboxes as Maildirs (server.mailbox_format: maildir) below each
// mailbox directory, for an IMAP server to read as they are. A store returns
// once its copy and the new/ entry are flushed, and never adds a second copy
// of a queue id found in new/ or cur/. Stateless; every function blocks (use
// the blocking pool). Errors as in store.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace postern::base {
class Dir;
}

namespace postern::localdelivery {

// The Maildir below a mailbox directory, and where a client finds it
// relative to the mailbox directory (its IMAP home).
inline constexpr std::string_view kMaildirName = "Maildir";

// Stores raw into the mailbox's Maildir under the name above; host is this
// server's name (characters that Maildir readers split on are escaped).
base::Status StoreMaildir(std::string_view dataPath, std::string_view mailboxAddr,
                          std::string_view queueID, std::string_view host, std::string_view raw);

// StoreMaildir with the queued raw file (srcName in srcDir) linked in place of
// a written copy, as StoreLinked does for the flat layout; ErrCannotLink,
// having changed nothing, where the two cannot share a file.
base::Status StoreMaildirLinked(std::string_view dataPath, std::string_view mailboxAddr,
                                std::string_view queueID, std::string_view host,
                                const base::Dir& srcDir, std::string_view srcName);

// The messages of the mailbox's Maildir as "Maildir/new/<name>" and
// "Maildir/cur/<name>", in byte order; none while it has no Maildir.
base::Result<std::vector<std::string>> ListMaildirFiles(std::string_view dataPath,
                                                        std::string_view mailboxAddr);

// One message named as ListMaildirFiles names it; anything else fails with
// "invalid file name".
base::Result<std::string> ReadMaildirMessage(std::string_view dataPath,
                                             std::string_view mailboxAddr,
                                             std::string_view fileName);

// Messages and bytes of a mailbox: its .eml files and its Maildir's new/ and
// cur/. Counting stops when the budget's entries or time run out; the
// figures are then a lower bound (complete false).
struct UsageBudget {
  std::chrono::steady_clock::time_point deadline;
  int64_t entries = 0;  // directory entries still to be looked at
};
struct MailboxUsage {
  int64_t messages = 0;
  int64_t bytes = 0;
  bool complete = true;
};
MailboxUsage Usage(std::string_view dataPath, std::string_view mailboxAddr, UsageBudget& budget);

// Removes the files in every mailbox's Maildir/tmp/ that nobody has touched
// (inode change time) for maxAge: what deliveries cut off by a crash left.
// A file being written is younger. Answers how many were removed; the
// first error met is returned after the walk went on past it.
inline constexpr std::chrono::seconds kMaildirTmpMaxAge = std::chrono::hours(36);
struct TmpSweep {
  int64_t removed = 0;
  std::optional<base::Error> firstError;
};
TmpSweep CleanMaildirTmp(std::string_view dataPath, std::chrono::seconds maxAge,
                         base::Time now);

// ---- internals, exposed for tests ----------------------------------------

// host with "/", ":", "," and every byte outside [A-Za-z0-9.-_] as \ooo.
std::string maildirHost(std::string_view host);

}  // namespace postern::localdelivery
