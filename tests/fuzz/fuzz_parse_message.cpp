// Fuzz target: picking the display headers out of a received message, which
// intake does for every message a client sends. It never fails; what it
// finds must be the same with or without the copy of the message, and a
// picked value is no longer than the message nor than what is recorded.
// The scanner that picks them from a message arriving in pieces must agree
// with both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  // As intake scans it while the message streams in: in pieces whose sizes
  // the first byte picks.
  const std::size_t step = size > 0 ? 1 + data[0] % 61 : 1;
  message::HeaderScanner scanner;
  for (std::size_t at = 0; at < raw.size(); at += step) scanner.Feed(raw.substr(at, step));
  scanner.Finish();
  const message::ParsedMessage& streamed = scanner.Headers();
  fuzz::Check(streamed.From == picked.From && streamed.To == picked.To &&
                  streamed.Date == picked.Date && streamed.Subject == picked.Subject,
              "the streaming scanner picks what the whole-message parser picks");
  for (const std::string* value : {&full.From, &full.To, &full.Date, &full.Subject}) {
    fuzz::Check(value->size() <= message::kMaxRecordedValue, "a header value is bounded");
    fuzz::Check(value->size() <= raw.size(), "a header value is no longer than the message");
  }
  return 0;
}
