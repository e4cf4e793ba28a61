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
  return base::ListFileNames(OutboxDir(dataPath), ".eml");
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
