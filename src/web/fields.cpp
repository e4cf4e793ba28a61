// Header field checks; see fields.h.
#include "web/fields.h"

#include <algorithm>

namespace postern::web {

bool ValidFieldName(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

std::string FieldValue(std::string value) {
  std::ranges::replace_if(
      value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return value;
}

}  // namespace postern::web
