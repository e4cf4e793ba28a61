// Fuzz target: the queue metadata decoder, fed arbitrary file contents. A
// record that decodes must encode to a file that decodes to the same record,
// and that file must be a fixed point of encoding: otherwise every rewrite by
// the queue manager would drift a message's record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "message/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = message::DecodeMeta(text);
  if (!meta) return 0;
  const std::string encoded = message::EncodeMeta(*meta);
  auto again = message::DecodeMeta(encoded);
  fuzz::Check(again.has_value(), "an encoded record decodes");
  fuzz::Check(*again == *meta, "decode(encode(record)) is the record");
  fuzz::Check(message::EncodeMeta(*again) == encoded, "encoding is a fixed point");
  return 0;
}
