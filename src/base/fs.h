// File-system helpers with errors as values. WriteFileAtomic is the one
// durable write of the system: temp file beside the target, fsync, close,
// rename, temp removed on any failure, so a reader sees the old file or the
// whole new one. All functions block: call them from the blocking pool.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace postern::base {

struct WriteOptions {
  mode_t mode = 0640;
  // Flush the file to stable storage before the rename. Only the development
  // outbox turns this off.
  bool sync = true;
};

// Writes all of data to the open descriptor fd, retrying short writes and
// EINTR. Errors read "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Writes data to path through path + ".tmp". Failures are wrapped by stage:
// "open temp: %w", "write temp: %w", "fsync temp: %w", "close temp: %w",
// "rename temp: %w"; Cause() is the operating system's own error.
Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opts = {});

struct FileContent {
  std::string path;
  std::string_view data;
};

// WriteFileAtomic for several files that belong together: every temp file is
// written and flushed before the first rename, so the flushes overlap (a
// journaling file system commits them at once), and the files then appear
// in the given order. Same stage errors; on failure every temp file is
// removed, while targets already renamed stay for the caller to judge.
Status WriteFilesAtomic(std::span<const FileContent> files, WriteOptions opts = {});

// Flushes a directory's entries (a rename inside it) to stable storage.
Status SyncDir(const std::string& dir);

// Creates dir and its missing parents with mode; an existing directory is fine.
// Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& dir, mode_t mode = 0750);

Result<std::string> ReadFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;      // a directory (symbolic links are not followed)
  bool is_regular = false;  // a regular file
};

// Entries of dir without "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// Names of the non-directory entries of dir that end in suffix, in byte
// order; a directory that does not exist has none.
Result<std::vector<std::string>> ListFileNames(const std::string& dir, std::string_view suffix);

// Joins and cleans like a path library: JoinPath("./q", "incoming") == "q/incoming".
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);

// Removes a file; "does not exist" is success.
Status RemoveFile(const std::string& path);

}  // namespace postern::base
