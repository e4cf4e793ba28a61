// Reading the development outbox for the console: listing its messages and
// resolving one file name to a path without letting the name leave the
// outbox directory. Errors are values; a missing outbox is an empty list.
#include <string>

#include "base/fs.h"
#include "devmode/outbox.h"

namespace postern::devmode {

std::string OutboxDir(std::string_view dataPath) {
  return base::JoinPath(dataPath, "dev/outbox");
}

base::Result<std::vector<std::string>> ListOutboxFiles(std::string_view dataPath) {
  auto entries = base::ReadDir(OutboxDir(dataPath));
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.is_dir && e.name.ends_with(".eml")) names.push_back(e.name);
  }
  return names;  // ReadDir already sorts by name in byte order
}

base::Result<std::string> OutboxMessagePath(std::string_view dataPath, std::string_view baseName) {
  if (baseName.find('/') != std::string_view::npos ||
      baseName.find('\\') != std::string_view::npos ||
      baseName.find("..") != std::string_view::npos) {
    return base::Fail("invalid basename");
  }
  return base::JoinPath(OutboxDir(dataPath), baseName);
}

}  // namespace postern::devmode
