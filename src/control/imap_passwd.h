// The passwd-file with which an IMAP server (Dovecot's passwd-file driver)
// logs mailboxes in with their submission passwords, one line per mailbox
// with a hash and its mailbox directory as home. It follows the configuration
// in force, as SMTP logins do: written durably, mode 0640, at start-up and at
// every applied reload, never at a mere save; blocking (call it off the
// network thread). Errors are values.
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

// The file's text for cfg: "<address>:{BLF-CRYPT}<hash>::::<home>::" for
// each mailbox with a password, in file order; home is the mailbox
// directory, the data directory made absolute against the working one. A
// mailbox with a quota has "userdb_quota_rule=*:storage=<limit>" as its
// extra fields.
IMAPPasswd IMAPPasswdText(const config::Config& cfg);

// Writes cfg.IMAPPasswdFile when it is set (nothing otherwise), then flushes
// its directory. A skipped mailbox is logged ("imap_passwd_skipped", WARN);
// a failure is returned as "imap passwd file: <cause>", the old file left whole.
base::Status WriteIMAPPasswd(const config::Config& cfg, base::Logger& log);

}  // namespace postern::control
