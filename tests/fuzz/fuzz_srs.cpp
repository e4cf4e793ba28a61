// Fuzz target: SRS reversal of a recipient address a client sends. Whatever
// the input, Reverse answers without failing; only an address on the SRS
// domain can be anything but NotSRS; a Valid answer is lower-case with an
// "@"; and whatever Forward rewrites, Reverse takes back to the same
// address, lower-cased.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "srs/srs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  using fuzz::Check;
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const srs::Options opts{"fwd.example.test", "fuzzing secret"};
  constexpr int64_t kDay = 20000;
  const srs::Reversed r = srs::Reverse(address, opts, kDay);
  if (r.verdict != srs::Verdict::NotSRS) {
    Check(address.find('@') != std::string_view::npos, "only addresses on the SRS domain");
  }
  if (r.verdict == srs::Verdict::Valid) {
    Check(r.address.find('@') != std::string::npos, "a reversed address has a domain");
    for (char c : r.address) Check(!(c >= 'A' && c <= 'Z'), "a reversed address is lower-case");
  } else {
    Check(r.address.empty(), "only a valid address reverses to something");
  }
  const std::string forwarded = srs::Forward(address, opts, kDay);
  if (forwarded != address) {
    const srs::Reversed back = srs::Reverse(forwarded, opts, kDay);
    Check(back.verdict == srs::Verdict::Valid, "what we make we take back");
    std::string lower(address);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower.find_first_of(" \t\r\n\v\f") == std::string::npos) {
      Check(back.address == lower, "the same address comes back");
    }
  }
  return 0;
}
