// File-system helpers; see fs.h.
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/pieces.h"
#include "base/quote.h"

namespace postern::base {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Where the temporary files of a durable write live: by default beside
// their targets as <name>.tmp; the Maildir protocol names its own in tmp/.
struct TempPlace {
  int dirfd = AT_FDCWD;
  std::string_view shown;
  std::string_view name;  // empty: <target>.tmp beside the target
};

// One file of a group on its way to durability: the directory its temp
// file is in, the temp file's name and its path for error texts, the name
// it will have, and the temp file's open descriptor (-1 once closed).
struct Staged {
  int tmpDir = AT_FDCWD;
  std::string tmp;
  std::string tmpShown;
  std::string name;
  int fd = -1;
};

// Closes what is still open and removes every temp file from index
// `renamed` on (those before it are in place already).
void abandonStaged(std::vector<Staged>& files, size_t renamed) {
  for (auto& f : files) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }
  for (size_t i = renamed; i < files.size(); ++i) {
    ::unlinkat(files[i].tmpDir, files[i].tmp.c_str(), 0);
  }
}

// The second half of the durable write: every temp file is flushed before
// the first rename, then the files are closed and renamed in order into
// dirfd. shown prefixes the final names in error texts.
Status finishStaged(int dirfd, std::string_view shown, std::vector<Staged>& files,
                    WriteOptions opts) {
  if (opts.sync) {
#ifdef __linux__
    // Start writeback of every file before waiting on any: their blocks are
    // then allocated in one journal transaction, and the first fsync's
    // commit covers them all. A hint only; the fsyncs below decide.
    if (files.size() > 1) {
      for (const auto& f : files) (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
#endif
    for (const auto& f : files) {
      if (::fsync(f.fd) != 0) {
        const int err = errno;
        abandonStaged(files, 0);
        return FailWrap("fsync temp: ", Error::FromErrno("sync", f.tmpShown, err));
      }
    }
  }
  for (auto& f : files) {
    const int rc = ::close(f.fd);
    f.fd = -1;
    if (rc != 0) {
      const int err = errno;
      abandonStaged(files, 0);
      return FailWrap("close temp: ", Error::FromErrno("close", f.tmpShown, err));
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    Staged& f = files[i];
    if (::renameat(f.tmpDir, f.tmp.c_str(), dirfd, f.name.c_str()) != 0) {
      const int err = errno;
      abandonStaged(files, i);
      const std::string target = shown.empty() ? f.name : JoinPath(shown, f.name);
      return FailWrap("rename temp: ", Error::FromErrno("rename " + f.tmpShown, target, err));
    }
  }
  return {};
}

// The durable write itself. Names are resolved in dirfd (AT_FDCWD for plain
// paths); shown prefixes them in error texts. tmpFlags adds to the temp
// file's open flags (O_NOFOLLOW under a directory descriptor). staged, when
// not empty, holds files already written (a TempFile): they come first.
Status writeFilesAt(int dirfd, std::string_view shown, std::span<const FileContent> files,
                    WriteOptions opts, int tmpFlags, std::optional<TempPlace> place = {},
                    std::vector<Staged> staged = {}) {
  const int tmpfd = place ? place->dirfd : dirfd;
  const std::string_view tmpShown = place ? place->shown : shown;
  staged.reserve(staged.size() + files.size());
  for (const auto& file : files) {
    Staged next;
    next.tmpDir = tmpfd;
    next.tmp = place && !place->name.empty() ? std::string(place->name) : file.path + ".tmp";
    next.tmpShown = tmpShown.empty() ? next.tmp : JoinPath(tmpShown, next.tmp);
    next.name = file.path;
    next.fd = ::openat(tmpfd, next.tmp.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | tmpFlags, opts.mode);
    if (next.fd < 0) {
      const int err = errno;
      abandonStaged(staged, 0);  // not this one: the open failed, it is not ours
      return FailWrap("open temp: ", Error::FromErrno("open", next.tmpShown, err));
    }
    staged.push_back(std::move(next));
    if (auto st = WriteAll(staged.back().fd, file.data, staged.back().tmpShown); !st) {
      abandonStaged(staged, 0);
      return FailWrap("write temp: ", st.error());
    }
  }
  return finishStaged(dirfd, shown, staged, opts);
}

// Refuses a name that would leave the directory it is resolved in.
Status checkName(const Dir& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail("invalid file name " + Quote(name) + " in " + dir.path());
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opts) {
  const FileContent file{path, data};
  return writeFilesAt(AT_FDCWD, "", std::span(&file, 1), opts, 0);
}

Status WriteFilesAtomic(std::span<const FileContent> files, WriteOptions opts) {
  return writeFilesAt(AT_FDCWD, "", files, opts, 0);
}

Status WriteFileAtomicAt(const Dir& dir, std::string_view name, std::string_view data,
                         WriteOptions opts) {
  const FileContent file{std::string(name), data};
  return WriteFilesAtomicAt(dir, std::span(&file, 1), opts);
}

Status WriteFileAtomicVia(const Dir& tmpDir, std::string_view tmpName, const Dir& dir,
                          std::string_view name, std::string_view data, WriteOptions opts) {
  if (auto st = checkName(tmpDir, tmpName); !st) return st;
  if (auto st = checkName(dir, name); !st) return st;
  const FileContent file{std::string(name), data};
  return writeFilesAt(dir.fd(), dir.path(), std::span(&file, 1), opts, O_NOFOLLOW,
                      TempPlace{tmpDir.fd(), tmpDir.path(), tmpName});
}

Status WriteFilesAtomicAt(const Dir& dir, std::span<const FileContent> files, WriteOptions opts) {
  for (const auto& file : files) {
    if (auto st = checkName(dir, file.path); !st) return st;
  }
  return writeFilesAt(dir.fd(), dir.path(), files, opts, O_NOFOLLOW);
}

Result<TempFile> TempFile::Create(Dir dir, std::string name, WriteOptions opts) {
  if (auto st = checkName(dir, name); !st) return Fail(st.error());
  TempFile file;
  file.dir_ = std::move(dir);
  file.name_ = std::move(name);
  file.opts_ = opts;
  const std::string tmp = file.name_ + ".tmp";
  file.fd_ = ::openat(file.dir_.fd(), tmp.c_str(),
                      O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opts.mode);
  if (file.fd_ < 0) {
    return FailWrap("open temp: ", Error::FromErrno("open", file.TempPath(), errno));
  }
  return file;
}

TempFile::~TempFile() { Discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      opts_(other.opts_),
      fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    opts_ = other.opts_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string TempFile::TempPath() const { return JoinPath(dir_.path(), name_ + ".tmp"); }

Status TempFile::Append(std::string_view data) {
  if (fd_ < 0) return Fail("write temp: " + TempPath() + ": file already closed");
  if (auto st = WriteAll(fd_, data, TempPath()); !st) return FailWrap("write temp: ", st.error());
  return {};
}

void TempFile::Discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlinkat(dir_.fd(), (name_ + ".tmp").c_str(), 0);
}

Result<TempFile> TempFile::Sibling(std::string name) const {
  if (fd_ < 0) return Fail("open temp: " + TempPath() + ": file already closed");
  const int dup = ::fcntl(dir_.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return FailWrap("open temp: ", Error::FromErrno("dup", dir_.path(), errno));
  return Create(Dir(dup, dir_.path()), std::move(name), opts_);
}

Status TempFile::Replace(TempFile& other) {
  if (fd_ < 0 || other.fd_ < 0) {
    other.Discard();
    return Fail("rename temp: " + TempPath() + ": file already closed");
  }
  const std::string from = other.name_ + ".tmp";
  const std::string to = name_ + ".tmp";
  if (::renameat(other.dir_.fd(), from.c_str(), dir_.fd(), to.c_str()) != 0) {
    const int err = errno;
    other.Discard();
    return FailWrap("rename temp: ", Error::FromErrno("rename", other.TempPath(), err));
  }
  ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  return {};
}

Status CommitFilesAt(TempFile& first, std::span<const FileContent> rest) {
  if (first.fd_ < 0) return Fail("commit " + first.TempPath() + ": file already closed");
  for (const auto& file : rest) {
    if (auto st = checkName(first.dir_, file.path); !st) {
      first.Discard();
      return st;
    }
  }
  std::vector<Staged> staged(1);
  staged[0].tmpDir = first.dir_.fd();
  staged[0].tmp = first.name_ + ".tmp";
  staged[0].tmpShown = first.TempPath();
  staged[0].name = first.name_;
  staged[0].fd = std::exchange(first.fd_, -1);
  return writeFilesAt(first.dir_.fd(), first.dir_.path(), rest, first.opts_, O_NOFOLLOW,
                      std::nullopt, std::move(staged));
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", dir, errno));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("sync", dir, err));
  }
  ::close(fd);
  return {};
}

// ---- directory descriptors ---------------------------------------------------

const Error ErrNotRegular("not a regular file");
const Error ErrTooLarge("file too large");

Dir::Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<Dir> OpenDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return Dir(fd, path);
}

Result<Dir> OpenSubdir(const Dir& parent, std::string_view name, bool create, mode_t mode) {
  if (auto st = checkName(parent, name); !st) return Fail(st.error());
  const std::string shown = JoinPath(parent.path(), name);
  const std::string cname(name);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent.fd(), cname.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent.fd(), cname.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", shown, errno));
    }
    // The new entry lives in the parent; flush it there, or a power loss
    // could take the directory and everything later put into it.
    if (::fsync(parent.fd()) != 0) return Fail(Error::FromErrno("sync", parent.path(), errno));
    fd = ::openat(parent.fd(), cname.c_str(), kFlags);
  }
  if (fd < 0) {
    int err = errno;
    // Linux says "not a directory" for a link to one; name the link as such.
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(parent.fd(), cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    return Fail(Error::FromErrno(create ? "mkdir" : "open", shown, err));
  }
  return Dir(fd, shown);
}

Result<Dir> OpenSubdirs(const Dir& parent, std::span<const std::string_view> names, bool create,
                        mode_t mode) {
  std::string rel;
  bool plain = !names.empty();
  for (const std::string_view name : names) {
    plain = plain && checkName(parent, name).has_value();
    if (!rel.empty()) rel += '/';
    rel.append(name);
  }
#ifdef SYS_openat2
  // The kernel refuses a link at any level and any way out of parent; a
  // kernel without openat2, or any failure, takes the walk below.
  if (plain) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, parent.fd(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Dir(static_cast<int>(fd), JoinPath(parent.path(), rel));
  }
#endif
  if (names.empty()) return Fail("no directory names");
  std::optional<Dir> at;
  for (const std::string_view name : names) {
    auto next = OpenSubdir(at ? *at : parent, name, create, mode);
    if (!next) return next;
    at = std::move(*next);
  }
  return std::move(*at);
}

Status SyncDir(const Dir& dir) {
  if (::fsync(dir.fd()) != 0) return Fail(Error::FromErrno("sync", dir.path(), errno));
  return {};
}

namespace {

// Reads fd to its end and closes it. The file may grow while we read it;
// the cap holds all the same.
Result<std::string> readAndClose(int fd, const std::string& shown, size_t sizeHint,
                                 size_t maxBytes) {
  std::string out;
  out.reserve(std::min(sizeHint, maxBytes));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read", shown, err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      ::close(fd);
      return FailWrap("read " + shown + ": ", ErrTooLarge);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<OpenFile> OpenFileAt(const Dir& dir, std::string_view name, size_t maxBytes) {
  if (auto st = checkName(dir, name); !st) return Fail(st.error());
  std::string shown = JoinPath(dir.path(), name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = ::openat(dir.fd(), std::string(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", shown, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("stat", shown, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FailWrap("read " + shown + ": ", ErrNotRegular);
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return FailWrap("read " + shown + ": ", ErrTooLarge);
  }
  return OpenFile(fd, static_cast<uint64_t>(st.st_size), std::move(shown));
}

Result<std::string> ReadFileAt(const Dir& dir, std::string_view name, size_t maxBytes) {
  auto file = OpenFileAt(dir, name, maxBytes);
  if (!file) return Fail(file.error());
  // The descriptor is handed over: readAndClose closes it.
  const int fd = ::dup(file->fd());
  if (fd < 0) return Fail(Error::FromErrno("read", file->path(), errno));
  return readAndClose(fd, file->path(), static_cast<size_t>(file->size()), maxBytes);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<std::size_t> OpenFile::ReadAt(uint64_t at, std::span<char> buf) const {
  return base::ReadAt(fd_, at, buf, path_);
}

bool IsSymlink(const Error& err) { return err.Is(std::errc::too_many_symbolic_link_levels); }

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", dir, ENOTDIR));
  }
  // Create the parent first, then this level; a racing creator is fine.
  const std::string clean = CleanPath(dir);
  const size_t slash = clean.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(clean.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", dir, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  const size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return readAndClose(fd, path, hint, SIZE_MAX);
}

namespace {

// Reads and closes d; shown names the directory in error texts.
Result<std::vector<DirEntry>> readEntries(DIR* d, const std::string& dir) {
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), false, false};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    entry.is_dir = type == DT_DIR;
    entry.is_regular = type == DT_REG;
    out.push_back(std::move(entry));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("readdirent", dir, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> namesEndingIn(const std::vector<DirEntry>& entries,
                                       std::string_view suffix) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (!e.is_dir && e.name.ends_with(suffix)) names.push_back(e.name);
  }
  return names;  // entries come sorted by name
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
  return readEntries(d, dir);
}

Result<std::vector<DirEntry>> ReadDir(const Dir& dir) {
  // The stream takes a descriptor of its own, so dir stays usable.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", dir.path(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("open", dir.path(), err));
  }
  return readEntries(d, dir.path());
}

Result<std::vector<std::string>> ListFileNames(const std::string& dir, std::string_view suffix) {
  auto entries = ReadDir(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  return namesEndingIn(*entries, suffix);
}

Result<std::vector<std::string>> ListFileNames(const Dir& dir, std::string_view suffix) {
  auto entries = ReadDir(dir);
  if (!entries) return Fail(entries.error());
  return namesEndingIn(*entries, suffix);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", path, errno));
  }
  return {};
}

}  // namespace postern::base
