// The relay_host block of the configuration: where relayed and forwarded
// copies go instead of the recipients' MX, as written and as compiled. The
// password is read at compilation and never logged or shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace postern::config {

// Where relayed and forwarded copies go instead of the recipients' MX.
// Optional block; each key is written back only when the file set it.
struct RelayHostYAML {
  std::string Address;   // "host", "host:port", "[ip]" or "[ip]:port"; port 587 when absent
  std::string TLS;       // "required" (the default when empty) or "may"
  std::optional<bool> TLSVerify;  // false: the certificate is not checked
  std::string Username;
  std::string PasswordFile;  // the password itself never goes into the document
};

inline constexpr uint16_t kDefaultRelayPort = 587;

// The compiled relay_host block.
struct RelayHost {
  std::string Address;  // as configured, trimmed: what the console shows
  std::string Host;     // a name, or an IP address without brackets
  uint16_t Port = kDefaultRelayPort;
  bool TLSRequired = true;  // tls: required (else may)
  // The certificate must name Host and chain to a trusted root. tls_verify
  // as given; when absent, on with tls: required and off with tls: may.
  bool TLSVerify = true;
  std::string Username;     // empty: no AUTH
  // Read from password_file at every compilation; never logged or shown.
  std::string Password;
};

}  // namespace postern::config
