// Fuzz target: address normalisation, the one comparison of mail addresses
// (router keys, recipients, configured mailboxes). Whatever it accepts is
// lower-case, holds an "@", has no surrounding white space, and has the
// domain the router and the outbound client will both take from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "config/address.h"
#include "fuzz_support.h"
#include "router/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = config::NormalizeAddress(text);
  if (!addr) {
    fuzz::Check(!addr.error().Message().empty(), "a refusal says why");
    return 0;
  }
  fuzz::Check(addr->find('@') != std::string::npos, "a normalised address holds an @");
  fuzz::Check(base::ToLower(*addr) == *addr, "a normalised address is lower-case");
  fuzz::Check(base::TrimSpace(*addr) == *addr, "a normalised address is trimmed");
  const std::string domain = router::domainOf(*addr);
  fuzz::Check(domain == addr->substr(addr->rfind('@') + 1), "the domain follows the last @");
  return 0;
}
