// Quoting and small text helpers shared by every error message that shows a
// user-supplied value: double quotes with backslash escapes, so blanks,
// control characters and broken UTF-8 in the value stay visible.
#pragma once

#include <string>
#include <string_view>

namespace postern::base {

// Quote returns text in double quotes; quote, backslash and non-printable
// characters are escaped (\n, \t, \x01, \u2028, ...), invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at text[pos]. Returns the code point and sets len;
// an invalid or truncated sequence gives -1 with len 1.
int DecodeRune(std::string_view text, size_t pos, size_t& len);

// Appends the UTF-8 encoding of rune.
void AppendRune(std::string& out, int rune);

// White space as mail and YAML people mean it: space, \t, \n, \v, \f, \r.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view text);
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view text, std::string_view prefix);

}  // namespace postern::base
