// Request paths, element by element: splitting a still-encoded path into
// decoded elements (so an encoded "/" stays inside its element) and the
// canonical clean form of a path. Pure functions; inputs are assumed to
// have passed NewRequest's percent-encoding check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::web {

// "/a/b%2Fc/" -> {"a", "b/c", ""}: decoded elements after the leading "/",
// a trailing "/" giving a last empty element; "/" -> {""}.
std::vector<std::string> PathSegments(std::string_view rawPath);

// The canonical form of an encoded path: empty and "." elements dropped,
// ".." removing the element before it (never climbing above "/"), a
// trailing "/" kept. Elements that decode to "." or ".." ("%2e") count as
// dot elements, so they cannot slip through to a handler. Kept elements
// keep their original encoding.
std::string CleanPath(std::string_view rawPath);

// Percent-decodes text that is known to be well formed ("+" stays "+").
std::string DecodePath(std::string_view raw);

}  // namespace postern::web
