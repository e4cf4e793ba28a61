// What -check judges beyond a successful compile: listen addresses no
// listener could bind (problems, as error values) and values the running
// server would replace with its default (warnings, as lines of text).
// Pure; see check.cpp.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace postern::config {

class Config;
struct Root;

// A numeric listen port out of range (or an address that does not split
// into host and port) is a problem: "server.listen: port 99999 out of
// range (0-65535) in \"127.0.0.1:99999\"".
base::Status CheckListenAddresses(const Config& cfg);

// One line per value the running server replaces with its default, naming
// the value used ("server.qmgr_scan_interval \"5 minutes\" is not a
// duration (such as 30s or 5m); 2s is used"), in a fixed order.
std::vector<std::string> ReplacedValues(const Root& root);

}  // namespace postern::config
