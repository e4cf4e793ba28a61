// Flag parsing; see flags.h.
#include "server/flags.h"

#include <string>

#include "base/quote.h"

namespace postern::server {

namespace {

constexpr std::string_view kConfigUsage = "path to server.yaml";
constexpr std::string_view kDevUsage =
    "development mode: alone uses built-in config; with -config merges ./queue, ./data, loopback "
    ":2525";
constexpr std::string_view kCheckUsage =
    "load and compile the configuration, print its warnings and problems (or \"configuration "
    "ok\") and exit: 1 on a problem, 0 otherwise; binds nothing";
constexpr std::string_view kVersionUsage = "print the version and exit";

// The spellings of a boolean value: 1/0, t/f and true/false in three cases.
bool parseBool(std::string_view text, bool& out) {
  // The match is exact, so "yes" or "tRUE" is in neither list and reaches the final return, which
  // leaves out untouched.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Builds a fresh result instead of reusing the caller's, so flags set by earlier arguments do not
// survive an error: flags is back at its defaults.
FlagParse failed(std::string message) {
  FlagParse r;
  r.outcome = FlagParse::Outcome::Error;
  r.error = std::move(message);
  return r;
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and non-flags end the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=" only: "-config=a=b" gives the name "config" and the value "a=b".
    // "-config=" counts as having a value, an empty one, and does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    bool* boolean = name == "dev"       ? &result.flags.dev
                    : name == "check"   ? &result.flags.check
                    : name == "version" ? &result.flags.version
                                        : nullptr;
    if (boolean != nullptr) {
      // A bare boolean means true and never looks at the next argument: "-dev=false" turns the
      // flag off, but in "-dev false" the word "false" is a non-flag that ends parsing with dev
      // on.
      bool on = true;
      if (has_value && !parseBool(value, on)) {
        return failed("invalid boolean value " + base::Quote(value) + " for -" +
                      std::string(name) + ": parse error");
      }
      *boolean = on;
    } else if (name == "config") {
      if (!has_value) {
        if (i + 1 >= args.size()) return failed("flag needs an argument: -config");
        // The next argument is taken whatever it looks like, so "-config -dev" sets the path to
        // "-dev". Advancing i keeps the loop from parsing it again as a flag.
        value = args[++i];
      }
      result.flags.config = std::string(value);
    } else if (name == "h" || name == "help") {
      // Help wins at once: later arguments are not examined, so an error behind -h goes
      // unreported, while one before it has already returned.
      result.outcome = FlagParse::Outcome::Help;
      return result;
    } else {
      return failed("flag provided but not defined: -" + std::string(name));
    }
  }
  return result;
}

// Each flag is followed by a line break, four spaces and a tab before its text. A flag added to
// ParseFlags has to be added here by hand, as nothing ties the two lists together.
std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  out += "  -check\n    \t" + std::string(kCheckUsage) + "\n";
  out += "  -config string\n    \t" + std::string(kConfigUsage) + "\n";
  out += "  -dev\n    \t" + std::string(kDevUsage) + "\n";
  out += "  -version\n    \t" + std::string(kVersionUsage) + "\n";
  return out;
}

}  // namespace postern::server
