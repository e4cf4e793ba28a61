// Test helpers for the config package: an environment guard that restores
// every variable it touched, and the MAILADMIN_* names cleared per test so a
// developer's own environment cannot change a result.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace postern::config::testing {

class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : {"MAILADMIN_ENABLED", "MAILADMIN_HTTP_ADDR", "MAILADMIN_HTTPS_ADDR",
                             "MAILADMIN_USERNAME", "MAILADMIN_PASSWORD"}) {
      Unset(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string testdata(const std::string& name) {
  return std::string(POSTERN_TESTDATA) + "/" + name;
}

}  // namespace postern::config::testing
