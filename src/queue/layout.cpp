// Queue directory names; see layout.h.
#include "queue/layout.h"

#include "base/fs.h"

namespace postern::queue {

std::string stateDir(const std::string& root, std::string_view state) {
  return base::JoinPath(root, state);
}

std::string emlPath(const std::string& dir, std::string_view id) {
  return base::JoinPath(dir, std::string(id) + std::string(kEmlSuffix));
}

std::string emlTempPath(const std::string& dir, std::string_view id) {
  return emlPath(dir, id) + std::string(kTempSuffix);
}

std::string metaPath(const std::string& dir, std::string_view id) {
  return base::JoinPath(dir, std::string(id) + std::string(kMetaSuffix));
}

std::string metaTempPath(const std::string& dir, std::string_view id) {
  return metaPath(dir, id) + std::string(kTempSuffix);
}

std::optional<std::string> stemOf(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

}  // namespace postern::queue
