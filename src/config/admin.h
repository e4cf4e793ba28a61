// The admin section of the configuration (the console's listeners and
// login), as written in the file and as compiled. Password checks block for
// bcrypt's cost; callers keep them off the network thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::config {

struct AdminYAML {
  bool Enabled = false;
  std::string ListenHTTP;
  std::string ListenHTTPS;
  std::vector<std::string> BaseHosts;
  std::string Username;
  std::string PasswordHash;
};

struct AdminSettings {
  std::string ListenHTTP;
  std::string ListenHTTPS;
  std::vector<std::string> BaseHosts;
  std::string Username;
  std::string PasswordHash;  // the bytes of a bcrypt hash; empty when none
  std::string PlainSecret;   // from MAILADMIN_PASSWORD, only when no hash

  // bcrypt verification when a hash is set, else a constant-time compare
  // with PlainSecret. Blocks for the hash's cost: call it off the network thread.
  bool CheckAdminPassword(std::string_view password) const;
};

}  // namespace postern::config
