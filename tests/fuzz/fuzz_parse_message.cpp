// Fuzz target: picking the display headers out of a received message, which
// intake does for every message a client sends. It never fails; what it
// finds must be the same with or without the copy of the message, and a
// picked value is trimmed and no longer than the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_support.h"
#include "message/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const message::ParsedMessage full = message::ParseRFC5322(raw);
  const message::ParsedMessage picked = message::PickHeaders(raw);
  fuzz::Check(full.Raw == raw, "the raw message is kept byte for byte");
  fuzz::Check(full.From == picked.From && full.To == picked.To && full.Date == picked.Date &&
                  full.Subject == picked.Subject,
              "both entry points pick the same headers");
  for (const std::string* value : {&full.From, &full.To, &full.Date, &full.Subject}) {
    fuzz::Check(base::TrimSpace(*value) == *value, "a header value is trimmed");
    fuzz::Check(value->size() <= raw.size(), "a header value is no longer than the message");
  }
  return 0;
}
