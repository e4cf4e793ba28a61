// Reading, writing, checking and compiling the optional destinations block
// (config/destinations.h); for the files of the config package only.
// Failures are base::Error values naming the key and the bad value.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "config/config.h"

namespace postern::config {

// node: the value at "destinations" (undefined or null: no block). Keys the
// block does not know are added to unknown.
base::Status decodeDestinations(const YAML::Node& node, std::optional<DestinationsYAML>& out,
                                std::vector<UnknownKey>& unknown);
// The block as YAML text at the top level ("" when absent); indent as the
// rest of the document.
std::string encodeDestinations(const std::optional<DestinationsYAML>& block, int indent);
base::Status validateDestinations(const Root& root);
base::Status compileDestinations(const Root& root, Config& cfg);

}  // namespace postern::config
