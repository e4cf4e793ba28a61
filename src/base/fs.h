// File-system helpers with errors as values. WriteFileAtomic is the one
// durable write of the system: temp file beside the target, fsync, close,
// rename, temp removed on any failure, so a reader sees the old file or the
// whole new one. The *At forms work below an open Dir and never follow a
// symbolic link. All functions block: call them from the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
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
// "open temp: <cause>", "write temp: <cause>", "fsync temp: <cause>",
// "close temp: <cause>", "rename temp: <cause>"; Cause() is the operating
// system's own error.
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

// An open directory in which names are resolved without following symbolic
// links, so nothing planted inside a tree we own can send a read or a write
// outside it. Move-only; the descriptor is closed with the object.
class Dir {
 public:
  Dir() = default;
  Dir(int fd, std::string path);
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  int fd() const { return fd_; }
  // The path it was opened by; for error texts only.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens a configured root as given: the root itself may be a link (an
// operator's choice); only what lies below it is checked.
Result<Dir> OpenDir(const std::string& path);

// Opens the directory name inside parent. A symbolic link there is refused
// whatever it points to (IsSymlink tells). With create, a missing directory
// is made with mode and the parent flushed, so the entry survives a power
// loss. A name with "/" or equal to "." or ".." is refused.
Result<Dir> OpenSubdir(const Dir& parent, std::string_view name, bool create = false,
                       mode_t mode = 0750);

// OpenSubdir one level after the other along names, with the same checks,
// errors and creation; when every level exists and none is a link, in a
// single step.
Result<Dir> OpenSubdirs(const Dir& parent, std::span<const std::string_view> names,
                        bool create = false, mode_t mode = 0750);

// WriteFileAtomic and WriteFilesAtomic with names inside dir (FileContent
// paths are then bare names); a temp file that is a symbolic link is refused.
Status WriteFileAtomicAt(const Dir& dir, std::string_view name, std::string_view data,
                         WriteOptions opts = {});
Status WriteFilesAtomicAt(const Dir& dir, std::span<const FileContent> files,
                          WriteOptions opts = {});

// WriteFileAtomicAt with the temporary file in another directory of the
// same file system, named tmpName exactly: the Maildir protocol writes in
// tmp/ and renames into new/, so that nobody reading new/ meets a file
// still being written. Same stage errors.
Status WriteFileAtomicVia(const Dir& tmpDir, std::string_view tmpName, const Dir& dir,
                          std::string_view name, std::string_view data, WriteOptions opts = {});

// A file that is written piece by piece as its bytes arrive (a message as
// the client sends it) and becomes durable and visible only when committed:
// until then it is name + ".tmp" inside its directory, and a TempFile that
// is dropped or discarded removes it. Not thread-safe; every call blocks.
class TempFile {
 public:
  // Creates or truncates name + ".tmp" inside dir (a symbolic link there is
  // refused) with opts.mode. Errors read "open temp: <cause>".
  static Result<TempFile> Create(Dir dir, std::string name, WriteOptions opts = {});

  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Appends data. Errors read "write temp: <cause>"; the file stays for the
  // caller to discard.
  Status Append(std::string_view data);
  // Closes and removes the temp file; nothing to do once committed.
  void Discard();

  // Another temp file in the same directory, name + ".tmp", with the same
  // options, to write a changed copy into. Errors as for Create.
  Result<TempFile> Sibling(std::string name) const;
  // Puts other's bytes in this one's place: other's temp file is renamed
  // over this one's and its descriptor taken over; other is spent. Errors
  // read "rename temp: %w"; other is removed then and this is unchanged.
  Status Replace(TempFile& other);

  // The open temp file (to read back what was written), -1 when spent.
  int fd() const { return fd_; }
  const Dir& dir() const { return dir_; }
  // The name it gets when committed.
  const std::string& name() const { return name_; }
  // The temp file's path, for messages and for a reader that wants it.
  std::string TempPath() const;

 private:
  friend Status CommitFilesAt(TempFile& first, std::span<const FileContent> rest);

  Dir dir_;
  std::string name_;
  WriteOptions opts_;
  int fd_ = -1;
};

// WriteFilesAtomicAt for a TempFile and files written whole beside it (bare
// names inside first's directory): all temp files are flushed before the
// first rename, then renamed in order, first before rest. Same stage errors;
// on failure every temp file is removed. Either way first is spent.
Status CommitFilesAt(TempFile& first, std::span<const FileContent> rest);

// Why ReadFileAt refused a file it could open.
extern const Error ErrNotRegular;  // "not a regular file"
extern const Error ErrTooLarge;    // "file too large"

// The whole regular file name inside dir, refused when it is a symbolic link,
// not a regular file, or larger than maxBytes ("read <path>: file too large").
Result<std::string> ReadFileAt(const Dir& dir, std::string_view name,
                               size_t maxBytes = std::numeric_limits<size_t>::max());

// A regular file open for reading, and its size when it was opened.
// Move-only; the descriptor is closed with the object.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~OpenFile();
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Up to buf.size() bytes from offset at (fewer only at the end of the
  // file, none past it). Safe from several threads at once (pread). Errors
  // read "read <path>: <reason>".
  Result<std::size_t> ReadAt(uint64_t at, std::span<char> buf) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

// ReadFileAt without the reading: the same refusals (a link, not a regular
// file, larger than maxBytes), the file left open for reading in pieces.
Result<OpenFile> OpenFileAt(const Dir& dir, std::string_view name,
                            size_t maxBytes = std::numeric_limits<size_t>::max());

Status SyncDir(const Dir& dir);

// True when err says a symbolic link stood where a file or directory of our
// own was expected.
bool IsSymlink(const Error& err);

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

Result<std::vector<DirEntry>> ReadDir(const Dir& dir);

// Names of the non-directory entries of dir that end in suffix, in byte
// order; a directory that does not exist has none.
Result<std::vector<std::string>> ListFileNames(const std::string& dir, std::string_view suffix);
Result<std::vector<std::string>> ListFileNames(const Dir& dir, std::string_view suffix);

// Joins and cleans like a path library: JoinPath("./q", "incoming") == "q/incoming".
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);

// Removes a file; "does not exist" is success.
Status RemoveFile(const std::string& path);

}  // namespace postern::base
