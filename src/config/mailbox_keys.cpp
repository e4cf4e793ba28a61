// The optional mailbox keys of the server section: mailbox_format and
// imap_passwd_file. Absent, mailboxes keep their flat .eml files and no
// passwd-file is written, so a file without them runs and saves as before.
// Validation failures are error values; compiling cannot fail after it.
#include <string>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

std::string formatValue(const ServerYAML& server) {
  return base::ToLower(base::TrimSpace(server.MailboxFormat));
}

}  // namespace

base::Status validateMailboxKeys(const ServerYAML& server) {
  const std::string format = formatValue(server);
  if (!format.empty() && format != "eml" && format != "maildir") {
    return base::Fail("server.mailbox_format: unknown " + base::Quote(server.MailboxFormat) +
                      " (use " + base::Quote("eml") + " or " + base::Quote("maildir") + ")");
  }
  return {};
}

void compileMailboxKeys(const ServerYAML& server, Config& cfg) {
  const std::string format = formatValue(server);
  cfg.MailboxFormatSet = !format.empty();
  cfg.MailboxStore = format == "maildir" ? MailboxFormat::Maildir : MailboxFormat::EML;
  cfg.IMAPPasswdFile = std::string(base::TrimSpace(server.IMAPPasswdFile));
}

}  // namespace postern::config
