// The config package's own hooks for the limits block and the mailboxes'
// limits keys: reading and writing them beside the schema tables of
// yaml.cpp, and their rules and compiled form. Not for other packages.
// Failures are error values naming the key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace YAML {
class Node;
}

namespace postern::config {

// Reads limits and mailboxes[].limits out of doc into root (whose
// mailboxes are already read, in document order). unknown, when given, is
// the list the schema tables made: the keys read here leave it, and the
// ones below them that nobody knows join it.
base::Status decodeLimitsKeys(const YAML::Node& doc, Root& root,
                              std::vector<UnknownKey>* unknown);
// The limits block at the top level (step: spaces per level), or nothing.
std::string encodeLimitsBlock(const Root& root, int step);
// A mailbox's limits mapping with its key at column at, or nothing.
std::string encodeMailboxLimits(const MailboxYAML& mailbox, int at, int step);

base::Status validateUserLimits(const Root& root);
// Fills cfg.Sending; null when nothing limits or stops any user.
base::Status compileUserLimits(const Root& root, Config& cfg);

}  // namespace postern::config
