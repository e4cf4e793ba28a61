// What the two mailbox layouts of the store share: the checks every store
// runs first, opening mailbox directories by descriptor without following
// links, and a queued file linked in as a mailbox copy. Blocking; errors
// are values, file-system errors passed on unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "localdelivery/store.h"

namespace postern::localdelivery {

inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0640;

// The address splits, and the identifier, which comes from a metadata file
// on disk, stays a name.
base::Result<MailboxParts> storeParts(std::string_view mailboxAddr, std::string_view queueID);

// A queued file's name: one plain name, not "." or "..".
bool validSourceName(std::string_view name);

// The directory below the mailbox directory along extra (none: the mailbox
// directory itself), walked down from the data directory without following
// links. With create, what is missing is made and flushed into its parent;
// a failure then reads "mkdir mailbox: <cause>". A link on the way is
// ErrInvalidPathElements.
base::Result<base::Dir> openMailbox(std::string_view dataPath, const MailboxParts& parts,
                                    std::span<const std::string_view> extra, bool create);

// WriteFileAtomic names the stage it failed in; callers of the store get the
// file system's own error, as for every other file operation here.
base::Error osError(const base::Error& err);

// A queued file linked into a mailbox under a temporary name, checked to be
// a plain file, dated now and flushed.
struct LinkedCopy {
  uint64_t size = 0;
  nlink_t links = 0;  // names of the file right after the link
};

// Links srcName of srcDir as tmpName in tmpDir. ErrCannotLink, with nothing
// left behind, where the file system will not link the two or the queued
// name is no plain file; other failures remove the temporary name.
base::Result<LinkedCopy> linkCopy(const base::Dir& srcDir, std::string_view srcName,
                                  const base::Dir& tmpDir, const std::string& tmpName);

// Renames the linked copy into place and flushes dir. A repeated store can
// find its own earlier link under the final name: a rename between two
// names of one file leaves both, so the temporary one is removed then.
base::Status placeLinked(const base::Dir& tmpDir, const std::string& tmpName,
                         const base::Dir& dir, const std::string& name, const LinkedCopy& copy);

}  // namespace postern::localdelivery
