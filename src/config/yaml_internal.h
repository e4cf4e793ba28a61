// Shared by the files that read and write the YAML document: where a node
// stands, what kind it is, and the checks every read applies (keys given
// twice, bytes that are not UTF-8). Internal to the config package.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::config::yamlio {

// "line N: " for a node with a position, else "".
std::string lineOf(const YAML::Node& node);
// "a scalar", "a sequence", "a mapping" or "nothing".
std::string_view kindName(const YAML::Node& node);
// Refuses a key given twice anywhere below node, and a walk deeper or wider
// than an alias bomb would make it.
base::Status checkDuplicateKeys(const YAML::Node& node, int depth, size_t& visits);
// A plain (untagged, unquoted) scalar: the only form that may be a bool or
// a number; a quoted "true" is a string.
bool isPlain(const YAML::Node& node);
// Whether text can be written back as itself.
bool isUTF8(std::string_view text);

}  // namespace postern::config::yamlio
