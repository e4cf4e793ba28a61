// Base64 on OpenSSL's block coder: the standard alphabet with padding
// (RFC 4648 section 4) and the URL alphabet without it (section 5, as JOSE
// writes it). Decoding is strict: a text we would read two ways is refused
// (an empty optional), never guessed at. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postern::base {

// Standard base64 with padding and no line breaks.
std::string EncodeBase64(std::string_view bytes);

// The bytes of standard base64: a length that is a multiple of four, only
// the alphabet, "=" only as the last one or two characters, and the bits
// after the last byte zero. Nothing is skipped, white space included; the
// empty text is the empty string.
std::optional<std::string> DecodeBase64(std::string_view text);

// base64url without padding.
std::string EncodeBase64URL(std::string_view bytes);

// base64url as DecodeBase64 reads the standard form, but with or without
// its trailing "=" padding.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace postern::base
