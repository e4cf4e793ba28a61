// The development block of the configuration and the compiled address of
// the development page.
#pragma once

#include <string>
#include <vector>

namespace postern::config {

struct DevModeBlockYAML {
  bool Enabled = false;
  std::string SmtpListen;
  std::string HTTPListen;
  bool DisableRealOutbound = false;
  bool AllowRealOutbound = false;
  bool SeedDemoData = false;
  std::vector<std::string> DemoDomains;
};

struct DevUI {
  std::string Listen;
};

}  // namespace postern::config
