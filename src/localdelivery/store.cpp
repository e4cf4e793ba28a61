// The local mailbox store. A delivered copy is written through a temporary
// file, flushed, renamed into place, and then the directory itself is
// flushed (with any directories this call had to create), because the queue
// manager drops the queued message as soon as Store returns. Directories
// below the data directory are opened by descriptor, never through a link.
#include "localdelivery/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/dirflush.h"
#include "base/fs.h"
#include "base/quote.h"
#include "localdelivery/internal.h"

namespace postern::localdelivery {

const base::Error ErrInvalidPathElements("invalid mailbox path elements");
const base::Error ErrCannotLink("mailbox and queue cannot share a file");

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir with its missing parents and makes every new directory entry
// durable by flushing the directory that holds it.
base::Status makeDurableDir(const std::string& dir) {
  std::vector<std::string> created;  // deepest first
  for (std::string p = dir; !isDir(p);) {
    created.push_back(p);
    const std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  if (created.empty()) return {};
  if (auto st = base::MkdirAll(dir, kDirMode); !st) return st;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (auto st = base::SyncDir(parentOf(*it)); !st) return st;
  }
  return {};
}

}  // namespace

// A link planted at mailboxes/<domain>/<local> would otherwise carry mail
// out of the data directory.
base::Result<base::Dir> openMailbox(std::string_view dataPath, const MailboxParts& parts,
                                    std::span<const std::string_view> extra, bool create) {
  auto fail = [create](const base::Error& err) -> base::Result<base::Dir> {
    if (base::IsSymlink(err)) return base::Fail(ErrInvalidPathElements);
    if (create) return base::FailWrap("mkdir mailbox: ", err);
    return base::Fail(err);
  };
  const std::string root = base::CleanPath(dataPath);
  if (create) {
    if (auto st = makeDurableDir(root); !st) return fail(st.error());
  }
  auto top = base::OpenDir(root);
  if (!top) return fail(top.error());
  std::vector<std::string_view> names = {"mailboxes", parts.domain, parts.local};
  names.insert(names.end(), extra.begin(), extra.end());
  auto dir = base::OpenSubdirs(*top, names, create, kDirMode);
  if (!dir) return fail(dir.error());
  return dir;
}

base::Error osError(const base::Error& err) {
  const base::Error* cause = err.Cause();
  return cause != nullptr ? *cause : err;
}

base::Result<MailboxParts> splitMailbox(std::string_view addr) {
  const std::string lowered = base::ToLower(addr);
  const std::string cleaned(base::TrimSpace(lowered));
  const size_t at = cleaned.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == cleaned.size()) {
    return base::Fail("invalid mailbox " + base::Quote(cleaned));
  }
  MailboxParts parts{cleaned.substr(at + 1), cleaned.substr(0, at)};
  for (const std::string* part : {&parts.local, &parts.domain}) {
    if (part->find('/') != std::string::npos || *part == "." || *part == "..") {
      return base::Fail(ErrInvalidPathElements);
    }
  }
  return parts;
}

bool validSourceName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

base::Result<MailboxParts> storeParts(std::string_view mailboxAddr, std::string_view queueID) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  if (queueID.find('/') != std::string_view::npos || queueID == "." || queueID == "..") {
    return base::Fail("invalid queue id " + base::Quote(queueID));
  }
  return parts;
}

namespace {

// What Store and StoreLinked do first: check the names and open (making
// it where missing) the mailbox directory.
base::Result<base::Dir> flatTarget(std::string_view dataPath, std::string_view mailboxAddr,
                                   std::string_view queueID) {
  auto parts = storeParts(mailboxAddr, queueID);
  if (!parts) return base::Fail(parts.error());
  return openMailbox(dataPath, *parts, {}, true);
}

}  // namespace

// Losing mail is at stake here: return success only after the rename and the
// directory entries are flushed.
base::Status Store(std::string_view dataPath, std::string_view mailboxAddr,
                   std::string_view queueID, std::string_view raw) {
  auto dir = flatTarget(dataPath, mailboxAddr, queueID);
  if (!dir) return base::Fail(dir.error());
  const std::string name = std::string(queueID) + ".eml";
  if (auto st = base::WriteFileAtomicAt(*dir, name, raw, {.mode = kFileMode, .sync = true}); !st) {
    if (base::IsSymlink(st.error())) return base::Fail(ErrInvalidPathElements);
    return base::Fail(osError(st.error()));
  }
  // Deliveries into one mailbox at the same time share this flush.
  return base::SyncDirShared(*dir);
}

// The same steps as Store, with a link where Store writes: link to the
// temporary name, flush the file, rename it into place, flush the
// directory. The file flush is what keeps the link count on disk right: a
// power loss must not leave two names on an inode that counts one, or
// removing the queue's name would free the mailbox copy.
base::Result<LinkedCopy> linkCopy(const base::Dir& srcDir, std::string_view srcName,
                                  const base::Dir& tmpDir, const std::string& tmpName) {
  if (!validSourceName(srcName)) return base::Fail("invalid file name " + base::Quote(srcName));
  const std::string shownTmp = base::JoinPath(tmpDir.path(), tmpName);
  const std::string src(srcName);
  // No AT_SYMLINK_FOLLOW: a link in the queue would be linked as a link,
  // and is refused below when the new name is opened.
  int rc = ::linkat(srcDir.fd(), src.c_str(), tmpDir.fd(), tmpName.c_str(), 0);
  if (rc != 0 && errno == EEXIST) {  // left by an interrupted store
    (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
    rc = ::linkat(srcDir.fd(), src.c_str(), tmpDir.fd(), tmpName.c_str(), 0);
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) {
      return base::Fail(ErrCannotLink);
    }
    return base::Fail(base::Error::FromErrno("link", shownTmp, err));
  }
  auto fail = [&](const char* op, int err) {
    (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
    return base::Fail(base::Error::FromErrno(op, shownTmp, err));
  };
  // What was linked must be a plain file; anything else (the queue never
  // holds one) is left to the caller, who writes the bytes it has read.
  const int fd =
      ::openat(tmpDir.fd(), tmpName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
      return base::Fail(ErrCannotLink);
    }
    return fail("open", err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("stat", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
    return base::Fail(ErrCannotLink);
  }
  // The copy is dated by its delivery, as a written one would be.
  if (::futimens(fd, nullptr) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync", err);
  }
  ::close(fd);
  return LinkedCopy{static_cast<uint64_t>(st.st_size), st.st_nlink};
}

base::Status placeLinked(const base::Dir& tmpDir, const std::string& tmpName,
                         const base::Dir& dir, const std::string& name, const LinkedCopy& copy) {
  if (::renameat(tmpDir.fd(), tmpName.c_str(), dir.fd(), name.c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
    return base::Fail(base::Error::FromErrno("rename", base::JoinPath(dir.path(), name), err));
  }
  if (copy.links > 2) (void)::unlinkat(tmpDir.fd(), tmpName.c_str(), 0);
  return base::SyncDirShared(dir);
}

base::Status StoreLinked(std::string_view dataPath, std::string_view mailboxAddr,
                         std::string_view queueID, const base::Dir& srcDir,
                         std::string_view srcName) {
  // A bad queued name is refused before any directory is made for it.
  if (!validSourceName(srcName)) return base::Fail("invalid file name " + base::Quote(srcName));
  auto dir = flatTarget(dataPath, mailboxAddr, queueID);
  if (!dir) return base::Fail(dir.error());
  const std::string name = std::string(queueID) + ".eml";
  const std::string tmp = name + ".tmp";
  auto copy = linkCopy(srcDir, srcName, *dir, tmp);
  if (!copy) return base::Fail(copy.error());
  return placeLinked(*dir, tmp, *dir, name, *copy);
}

base::Result<std::vector<std::string>> ListMessageFiles(std::string_view dataPath,
                                                        std::string_view mailboxAddr) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  auto dir = openMailbox(dataPath, *parts, {}, false);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<std::string>{};
    return base::Fail(dir.error());
  }
  return base::ListFileNames(*dir, ".eml");
}

base::Result<std::string> ReadMessage(std::string_view dataPath, std::string_view mailboxAddr,
                                      std::string_view fileName) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  if (fileName.find('/') != std::string_view::npos ||
      fileName.find("..") != std::string_view::npos) {
    return base::Fail("invalid file name");
  }
  auto dir = openMailbox(dataPath, *parts, {}, false);
  if (!dir) return base::Fail(dir.error());
  auto text = base::ReadFileAt(*dir, fileName);
  if (!text && base::IsSymlink(text.error())) return base::Fail(ErrInvalidPathElements);
  return text;
}

}  // namespace postern::localdelivery
