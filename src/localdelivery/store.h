// Local inboxes: one directory per mailbox under <data>/mailboxes/<domain>/
// <local>/, one <queue id>.eml file per delivered message. Store returns only
// once the file and its directory entry are on stable storage, and never
// leaves a partial .eml behind. Below the data directory nothing is reached
// through a symbolic link. Stateless; every function blocks (use the
// blocking pool). Errors are values, file-system errors passed on unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace postern::base {
class Dir;
}

namespace postern::localdelivery {

// "invalid mailbox path elements": the address names no proper directory
// ("/", "." or ".." as local part or domain), or a symbolic link stands
// where a mailbox directory or file belongs. Retrying cannot mend either.
extern const base::Error ErrInvalidPathElements;

// Writes raw as <queueID>.eml into the mailbox, replacing an earlier copy of
// the same message. A queueID containing "/" or equal to "." or ".." fails
// with "invalid queue id %q".
base::Status Store(std::string_view dataPath, std::string_view mailboxAddr,
                   std::string_view queueID, std::string_view raw);

// What Store does, without writing the bytes again: the mailbox copy
// becomes a second name of the queued raw file (<srcName> in srcDir),
// which is already on stable storage. The copy is identical to what Store
// would write; one file fewer is created, and later freed, per message.
// Meant for the last copy of a message, whose queued file is removed right
// after, so that every mailbox file ends up with a single name. Fails with
// ErrCannotLink, having changed nothing, where the file system will not
// link the two (another file system, links refused) or the queued name is
// no plain file: write with Store then.
extern const base::Error ErrCannotLink;
base::Status StoreLinked(std::string_view dataPath, std::string_view mailboxAddr,
                         std::string_view queueID, const base::Dir& srcDir,
                         std::string_view srcName);

// The .eml file names of the mailbox in byte order; a mailbox that never
// received mail is an empty list.
base::Result<std::vector<std::string>> ListMessageFiles(std::string_view dataPath,
                                                        std::string_view mailboxAddr);

// The bytes of one file of the mailbox; a name with "/" or ".." fails with
// "invalid file name".
base::Result<std::string> ReadMessage(std::string_view dataPath, std::string_view mailboxAddr,
                                      std::string_view fileName);

// "Return-Path: <sender>" and "Delivered-To: mailbox", each with CR LF, to
// put on top of a mailbox copy (server.trace_headers). A byte that could
// break the header (a control character, "<" or ">") becomes "?".
std::string DeliveryHeaders(std::string_view sender, std::string_view mailbox);

// ---- internals, exposed for tests ----------------------------------------

struct MailboxParts {
  std::string domain;
  std::string local;
};

// Lower-cases and trims the address and splits it at its last "@":
// "invalid mailbox %q" or "invalid mailbox path elements".
base::Result<MailboxParts> splitMailbox(std::string_view addr);

}  // namespace postern::localdelivery
