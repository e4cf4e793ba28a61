// The local mailbox store. A delivered copy is written through a temporary
// file, flushed, renamed into place, and then the directory itself is
// flushed (with any directories this call had to create), because the queue
// manager drops the queued message as soon as Store returns.
#include "localdelivery/store.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/quote.h"

namespace postern::localdelivery {

namespace {

std::string mailboxDir(std::string_view dataPath, const MailboxParts& parts) {
  return base::JoinPath(dataPath, "mailboxes/" + parts.domain + "/" + parts.local);
}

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
  if (auto st = base::MkdirAll(dir, 0750); !st) return st;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (auto st = base::SyncDir(parentOf(*it)); !st) return st;
  }
  return {};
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
      return base::Fail("invalid mailbox path elements");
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
  const std::string dir = mailboxDir(dataPath, *parts);
  if (auto st = makeDurableDir(dir); !st) return base::FailWrap("mkdir mailbox: ", st.error());

  const std::string path = base::JoinPath(dir, std::string(queueID) + ".eml");
  if (auto st = base::WriteFileAtomic(path, raw, {.mode = 0640, .sync = true}); !st) {
    return base::Fail(osError(st.error()));
  }
  return base::SyncDir(dir);
}

base::Result<std::vector<std::string>> ListMessageFiles(std::string_view dataPath,
                                                        std::string_view mailboxAddr) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  return base::ListFileNames(mailboxDir(dataPath, *parts), ".eml");
}

base::Result<std::string> ReadMessage(std::string_view dataPath, std::string_view mailboxAddr,
                                      std::string_view fileName) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  if (fileName.find('/') != std::string_view::npos ||
      fileName.find("..") != std::string_view::npos) {
    return base::Fail("invalid file name");
  }
  return base::ReadFile(base::JoinPath(mailboxDir(dataPath, *parts), fileName));
}

}  // namespace postern::localdelivery
