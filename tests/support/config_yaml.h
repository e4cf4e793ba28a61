// Pieces of test configurations shared by the engine and SMTP server tests.
#pragma once

#include <string>

namespace postern::testing {

// The mailboxes section of a test configuration: each comma-separated
// address becomes a mailbox with local_inbox true.
inline std::string LocalMailboxesYAML(const std::string& addresses) {
  std::string y = "mailboxes:\n";
  std::string rest = addresses;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    y += "  - address: " + rest.substr(0, comma) + "\n    local_inbox: true\n";
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return y;
}

}  // namespace postern::testing
