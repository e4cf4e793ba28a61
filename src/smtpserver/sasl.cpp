// SASL decoding for SMTP AUTH; see sasl.h. Strict on purpose: a response
// we would read two ways is refused rather than guessed at.
#include "smtpserver/sasl.h"

#include "base/base64.h"

namespace postern::smtpserver {

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text == "=") return std::string();
  if (text.empty()) return std::nullopt;
  return base::DecodeBase64(text);
}

std::optional<PlainCredentials> parsePlain(std::string_view message) {
  const std::size_t first = message.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = message.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (message.find('\0', second + 1) != std::string_view::npos) return std::nullopt;
  PlainCredentials c{std::string(message.substr(0, first)),
                     std::string(message.substr(first + 1, second - first - 1)),
                     std::string(message.substr(second + 1))};
  if (c.authcid.empty() || c.password.empty()) return std::nullopt;
  return c;
}

}  // namespace postern::smtpserver
