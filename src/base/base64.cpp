// Base64 on OpenSSL; see base64.h. EVP_DecodeBlock is lenient where we are
// not (it skips white space at either end and reads "=" anywhere as zero
// bits) and counts the padding as decoded bytes, so the text is checked
// first and the padding taken off its count after.
#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace postern::base {

namespace {

// Whole groups of three bytes (four characters), small enough for the int
// lengths of OpenSSL's block coder.
constexpr std::size_t kBlockBytes = 3 * (1 << 20);

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kBlockBytes);
    const std::size_t at = out.size();
    out.resize(at + (take + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(take));
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    bytes.remove_prefix(take);
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view body = text.substr(0, text.size() - pad);
  if (!std::all_of(body.begin(), body.end(), [](char c) { return sextet(c) >= 0; })) {
    return std::nullopt;
  }
  // The bits left over must be zero, or two texts would decode alike.
  if (pad > 0 && (sextet(body.back()) & (pad == 1 ? 0x3 : 0xF)) != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out = EncodeBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  standard.append((4 - standard.size() % 4) % 4, '=');
  return DecodeBase64(standard);
}

}  // namespace postern::base
