// Fuzz target: taking a caught message apart for the catcher's pages, which
// sees whatever a development client sends. It never fails; everything it
// gives back for display is UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "mime/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const mime::Message m = mime::Parse(raw);
  for (const std::string* s : {&m.From, &m.To, &m.Cc, &m.Subject, &m.Text, &m.HTML}) {
    fuzz::Check(mime::ValidUTF8(*s) == *s, "displayed text is UTF-8");
  }
  for (const auto& h : m.Headers) {
    fuzz::Check(mime::ValidUTF8(h.Value) == h.Value, "a header value is UTF-8");
  }
  for (const auto& p : m.Parts) {
    fuzz::Check(mime::ValidUTF8(p.FileName) == p.FileName, "a file name is UTF-8");
  }
  return 0;
}
