// Writing a document back to its file: validated first, then written whole
// through the durable temp-file protocol and its directory flushed, so the
// file on disk is always either the old document or the complete new one,
// and a successful save survives a power loss. Errors are values; the
// write's own errors carry their stage ("write temp: ...") and OS cause.
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

base::Status SaveYAML(const std::string& path, const Root& root) {
  if (path.empty()) return base::Fail("config path is empty");
  if (auto st = validateYAML(root); !st) return base::FailWrap("validate: ", st.error());
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0750); !st) return st;
  }
  if (auto st = base::WriteFileAtomic(path, EncodeYAML(root), base::WriteOptions{0640, true});
      !st) {
    return st;
  }
  // The rename is durable only once the directory entry is on disk: without
  // this a power loss right after an acknowledged save may bring back the
  // old file. A failure here is reported, since the save is not proven.
  return base::SyncDir(dir.empty() ? "." : dir);
}

}  // namespace postern::config
