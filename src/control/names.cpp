// The checks every name that comes in through a front end passes before
// anything else looks at it: no control characters, valid UTF-8, a length a
// mail system can carry; and a domain must be a host name DNS can hold.
// Everything else about a name stays as lenient as the rest of the control
// service. Pure; the refusal is ErrInvalidName, naming the field.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/internal.h"
#include "control/service.h"

namespace postern::control {

namespace {

enum class Flaw { None, Control, Encoding, Length };

// Walks the text as UTF-8: a byte sequence that is not the shortest form
// of a code point up to U+10FFFF (surrogates excluded) is invalid.
Flaw flawOf(std::string_view text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (lead < 0x80) {
      cp = lead;
      len = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1F;
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      len = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07;
      len = 4;
    } else {
      return Flaw::Encoding;
    }
    if (i + len > text.size()) return Flaw::Encoding;
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return Flaw::Encoding;
      cp = (cp << 6) | (cont & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Flaw::Encoding;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return Flaw::Control;
    i += len;
    ++chars;
  }
  return chars > maxChars ? Flaw::Length : Flaw::None;
}

}  // namespace

base::Status checkName(std::string_view field, std::string_view name, size_t maxChars) {
  std::string detail(field);
  switch (flawOf(name, maxChars)) {
    case Flaw::None:
      return {};
    case Flaw::Control:
      detail += " contains a control character";
      break;
    case Flaw::Encoding:
      detail += " is not valid UTF-8";
      break;
    case Flaw::Length:
      detail += " is longer than " + std::to_string(maxChars) + " characters";
      break;
  }
  return std::unexpected(base::Error::WithDetail(ErrInvalidName, detail));
}

base::Status checkHostName(std::string_view field, std::string_view name) {
  auto refuse = [&](std::string why) -> base::Status {
    return std::unexpected(base::Error::WithDetail(
        ErrInvalidName, std::string(field) + " is not a valid host name (" + why + ")"));
  };
  // The root's dot is optional; without it the name fits 253 octets.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return refuse("it is empty");
  if (name.size() > kMaxDomainName) {
    return refuse("longer than " + std::to_string(kMaxDomainName) + " octets");
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty()) return refuse("an empty label");
    if (label.size() > 63) return refuse("a label longer than 63 octets");
    // Letters, digits and hyphens only: an internationalised name comes in
    // as its A-label (xn--...), which is made of these too.
    for (const char c : label) {
      const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-';
      if (!ldh) return refuse("only letters, digits, hyphens and dots may appear");
    }
    if (label.front() == '-' || label.back() == '-') {
      return refuse("a label starts or ends with a hyphen");
    }
    start = dot + 1;
  }
  return {};
}

}  // namespace postern::control
