// The mailbox field quota ("quota: 1G"): the storage a mailbox may use in
// the IMAP server that keeps it, handed to Dovecot through the passwd-file's
// extra fields. postern itself enforces nothing: Dovecot counts and refuses.
// Pure; a malformed value is an error value with the text validation shows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::config {

struct MailboxYAML;

// The limit in Dovecot's notation: a whole number and one of B, K, M, G, T
// (binary multiples, as Dovecot reads them). quota is a whole number with
// an optional unit (K, KB, KiB, M, ... any case; none means bytes), more
// than zero.
base::Result<std::string> DovecotStorageLimit(std::string_view quota);

// The field of one mailbox entry: absent, or a limit as above.
base::Status validateMailboxQuota(const MailboxYAML& mailbox);

}  // namespace postern::config
