// The tls section of the configuration: inbound certificate from files or
// ACME. Compiling it builds a certificate manager (see config.h).
#pragma once

#include <string>
#include <vector>

namespace postern::config {

struct TLSYAML {
  bool Enabled = false;
  std::string Mode;
  std::string CertFile;
  std::string KeyFile;
  bool ReloadOnChange = false;
  std::string ReloadPollInterval;
  bool AutoTLS = false;
  std::string Email;
  std::string DirectoryURL;
  bool Staging = false;
  std::string Challenge;
  std::string CertStore;
  std::vector<std::string> Domains;
  std::string ACMEHTTPListen;
};

}  // namespace postern::config
