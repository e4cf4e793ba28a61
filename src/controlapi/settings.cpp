// The API's environment switches, read once at start. Values are trimmed;
// nothing here fails (a missing variable is its default).
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"

namespace postern::controlapi {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(base::TrimSpace(value));
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  s.Enabled = base::EqualFold(env("MAILCONTROL_ENABLED"), "true");
  s.Addr = env("MAILCONTROL_HTTP_ADDR");
  if (s.Addr.empty()) s.Addr = std::string(kDefaultAddr);
  s.Token = env("MAILCONTROL_TOKEN");
  return s;
}

bool Enabled() { return ReadSettings().Enabled; }

}  // namespace postern::controlapi
