// Command-line flags of the postern binary: -config, -dev, -check and
// -version: a single or double dash, the value after "=" or as the next
// argument, booleans bare or with "=value", and parsing stops at the first
// argument that is not a flag or at "--".
// Pure: the caller prints and picks the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::server {

struct Flags {
  std::string config;
  bool dev = false;
  // Load and compile the configuration, say what is wrong with it, and
  // stop: nothing is bound, nothing is written.
  bool check = false;
  // Print the version and stop.
  bool version = false;
};

struct FlagParse {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string error;  // one line, for Outcome::Error
};

// args are the arguments after the program name.
FlagParse ParseFlags(const std::vector<std::string>& args);

// The list of flags with their usage texts, as printed for -h and errors.
std::string Usage(std::string_view program);

}  // namespace postern::server
