// The mailbox field quota; see quota.h.
#include "config/quota.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"

namespace postern::config {

// Splits the trimmed text into its leading digits and what follows them, checks each part and
// joins them again in Dovecot's form: " 0500 mb" gives the digits "0500" and the unit "MB", and
// returns "500M".
base::Result<std::string> DovecotStorageLimit(std::string_view quota) {
  const std::string_view text = base::TrimSpace(quota);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string number(text.substr(0, digits));
  const std::string unit = base::ToUpper(base::TrimSpace(text.substr(digits)));
  // Dovecot keeps the limit in 64 bits of bytes: fifteen digits of
  // terabytes would already overflow it, twelve never do.
  if (digits == 0 || digits > 12) {
    return base::Fail("quota " + base::Quote(text) + ": use a size such as 1G or 500M");
  }
  // Past this refusal at least one digit is not zero, which the stripping of leading zeros in the
  // return relies on.
  if (number.find_first_not_of('0') == std::string::npos) {
    return base::Fail("quota " + base::Quote(text) + ": must be more than zero");
  }
  const std::string_view kUnits = "BKMGT";
  char letter = 'B';
  if (!unit.empty()) {
    // The suffixes B and IB may follow K, M, G or T but not B itself, so "KiB" passes while "BB"
    // and "BiB" are refused.
    const bool bare = unit.size() == 1;
    const bool withB = unit.size() == 2 && unit[1] == 'B';
    const bool withIB = unit.size() == 3 && unit.substr(1) == "IB";
    if (kUnits.find(unit[0]) == std::string_view::npos || !(bare || withB || withIB) ||
        (unit[0] == 'B' && !bare)) {
      return base::Fail("quota " + base::Quote(text) + ": unknown unit " + base::Quote(unit) +
                        " (use B, K, M, G or T)");
    }
    letter = unit[0];
  }
  return number.substr(number.find_first_not_of('0')) + letter;
}

// Only checks: the converted limit is dropped. A quota of nothing but blanks counts as absent and
// passes.
base::Status validateMailboxQuota(const MailboxYAML& mailbox) {
  if (base::TrimSpace(mailbox.Quota).empty()) return {};
  if (auto limit = DovecotStorageLimit(mailbox.Quota); !limit) {
    return base::FailWrap("mailbox " + base::Quote(base::TrimSpace(mailbox.Address)) + ": ",
                          limit.error());
  }
  return {};
}

}  // namespace postern::config
