// The srs block of the configuration: sender rewriting for forwarded
// copies, as written and as compiled (the secret read from its file).
#pragma once

#include <string>

namespace postern::config {

// Sender rewriting for forwarded copies. Optional block.
struct SRSYAML {
  std::string Domain;
  std::string SecretFile;
};

// The compiled srs block.
struct SRSSettings {
  std::string Domain;  // lower-cased
  std::string Secret;  // read from secret_file; never logged or shown
};

}  // namespace postern::config
