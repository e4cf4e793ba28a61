// The passwd-file that lets an IMAP server (Dovecot's passwd-file driver)
// log mailboxes in with the same passwords as SMTP submission: one line per
// mailbox with a password_hash, "<address>:{BLF-CRYPT}<hash>::::<home>::",
// home being the mailbox directory (its Maildir lies below). Written through
// the durable-write helper, mode 0640, at start-up, after every save of the
// control service and after every applied reload. Blocking (file writes):
// call it off the network thread. Errors are values.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace postern::base {
class Logger;
}

namespace postern::config {
class Config;
}

namespace postern::control {

struct IMAPPasswd {
  std::string text;
  // Mailboxes left out because a line for them could not be read back as
  // written (a ":" or a control character in the address or the path).
  std::vector<std::string> skipped;
};

// The file's text for cfg: its mailboxes in file order, with the data
// directory made absolute against the working directory.
IMAPPasswd IMAPPasswdText(const config::Config& cfg);

// Writes cfg.IMAPPasswdFile when it is set (nothing otherwise), then flushes
// its directory. A skipped mailbox is logged ("imap_passwd_skipped", WARN);
// a failure is returned as "imap passwd file: %w", the old file left whole.
base::Status WriteIMAPPasswd(const config::Config& cfg, base::Logger& log);

}  // namespace postern::control
