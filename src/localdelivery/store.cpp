// The local mailbox store. A delivered copy is written through a temporary
// file, flushed, renamed into place, and then the directory itself is
// flushed (with any directories this call had to create), because the queue
// manager drops the queued message as soon as Store returns. Directories
// below the data directory are opened by descriptor, never through a link.
#include "localdelivery/store.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/quote.h"

namespace postern::localdelivery {

const base::Error ErrInvalidPathElements("invalid mailbox path elements");

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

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

// The mailbox directory, walked down from the data directory one level at a
// time without following links: a link planted at mailboxes/<domain>/<local>
// would otherwise carry mail out of the data directory. With create, what
// is missing is made and flushed into its parent.
base::Result<base::Dir> openMailbox(std::string_view dataPath, const MailboxParts& parts,
                                    bool create) {
  const std::string root = base::CleanPath(dataPath);
  if (create) {
    if (auto st = makeDurableDir(root); !st) return base::Fail(st.error());
  }
  auto dir = base::OpenDir(root);
  for (const std::string_view name : {std::string_view("mailboxes"),
                                      std::string_view(parts.domain),
                                      std::string_view(parts.local)}) {
    if (!dir) break;
    dir = base::OpenSubdir(*dir, name, create, kDirMode);
  }
  if (!dir && base::IsSymlink(dir.error())) return base::Fail(ErrInvalidPathElements);
  return dir;
}

// WriteFileAtomic names the stage it failed in; callers of Store get the
// file system's own error, as for every other file operation here.
base::Error osError(const base::Error& err) {
  const base::Error* cause = err.Cause();
  return cause != nullptr ? *cause : err;
}

}  // namespace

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

// Losing mail is at stake here: return success only after the rename and the
// directory entries are flushed.
base::Status Store(std::string_view dataPath, std::string_view mailboxAddr,
                   std::string_view queueID, std::string_view raw) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  // The identifier comes from a metadata file on disk; it must stay a name.
  if (queueID.find('/') != std::string_view::npos || queueID == "." || queueID == "..") {
    return base::Fail("invalid queue id " + base::Quote(queueID));
  }
  auto dir = openMailbox(dataPath, *parts, true);
  if (!dir) {
    if (dir.error().Is(ErrInvalidPathElements)) return base::Fail(dir.error());
    return base::FailWrap("mkdir mailbox: ", dir.error());
  }
  const std::string name = std::string(queueID) + ".eml";
  if (auto st = base::WriteFileAtomicAt(*dir, name, raw, {.mode = kFileMode, .sync = true}); !st) {
    if (base::IsSymlink(st.error())) return base::Fail(ErrInvalidPathElements);
    return base::Fail(osError(st.error()));
  }
  return base::SyncDir(*dir);
}

base::Result<std::vector<std::string>> ListMessageFiles(std::string_view dataPath,
                                                        std::string_view mailboxAddr) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  auto dir = openMailbox(dataPath, *parts, false);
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
  auto dir = openMailbox(dataPath, *parts, false);
  if (!dir) return base::Fail(dir.error());
  auto text = base::ReadFileAt(*dir, fileName);
  if (!text && base::IsSymlink(text.error())) return base::Fail(ErrInvalidPathElements);
  return text;
}

}  // namespace postern::localdelivery
