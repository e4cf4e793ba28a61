// File-system helpers; see fs.h.
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opts) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.mode);
  if (fd < 0) return FailWrap("open temp: ", Error::FromErrno("open", tmp, errno));
  if (auto st = WriteAll(fd, data, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FailWrap("write temp: ", st.error());
  }
  if (opts.sync && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return FailWrap("fsync temp: ", Error::FromErrno("sync", tmp, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FailWrap("close temp: ", Error::FromErrno("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FailWrap("rename temp: ", Error::FromErrno("rename " + tmp, path, err));
  }
  return {};
}

Status WriteFilesAtomic(std::span<const FileContent> files, WriteOptions opts) {
  std::vector<std::string> tmps;
  std::vector<int> fds;
  tmps.reserve(files.size());
  fds.reserve(files.size());
  // Closes what is still open and removes every temp file not yet renamed.
  auto abandon = [&](size_t renamed) {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    for (size_t i = renamed; i < tmps.size(); ++i) ::unlink(tmps[i].c_str());
  };
  for (const auto& file : files) {
    tmps.push_back(file.path + ".tmp");
    const int fd = ::open(tmps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.mode);
    if (fd < 0) {
      const int err = errno;
      const std::string tmp = tmps.back();
      tmps.pop_back();  // not ours to remove: the open failed
      abandon(0);
      return FailWrap("open temp: ", Error::FromErrno("open", tmp, err));
    }
    fds.push_back(fd);
    if (auto st = WriteAll(fd, file.data, tmps.back()); !st) {
      abandon(0);
      return FailWrap("write temp: ", st.error());
    }
  }
  if (opts.sync) {
#ifdef __linux__
    // Start writeback of every file before waiting on any: their blocks are
    // then allocated in one journal transaction, and the first fsync's
    // commit covers them all. A hint only; the fsyncs below decide.
    if (fds.size() > 1) {
      for (int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
#endif
    for (size_t i = 0; i < fds.size(); ++i) {
      if (::fsync(fds[i]) != 0) {
        const int err = errno;
        abandon(0);
        return FailWrap("fsync temp: ", Error::FromErrno("sync", tmps[i], err));
      }
    }
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const int rc = ::close(fds[i]);
    fds[i] = -1;
    if (rc != 0) {
      const int err = errno;
      abandon(0);
      return FailWrap("close temp: ", Error::FromErrno("close", tmps[i], err));
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (::rename(tmps[i].c_str(), files[i].path.c_str()) != 0) {
      const int err = errno;
      abandon(i);
      return FailWrap("rename temp: ", Error::FromErrno("rename " + tmps[i], files[i].path, err));
    }
  }
  return {};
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
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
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

Result<std::vector<std::string>> ListFileNames(const std::string& dir, std::string_view suffix) {
  auto entries = ReadDir(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.is_dir && e.name.ends_with(suffix)) names.push_back(e.name);
  }
  return names;  // ReadDir sorts by name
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
