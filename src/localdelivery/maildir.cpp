// The Maildir layout of the local store: write in tmp/, flush, rename into
// new/, flush new/, so an IMAP server sees a message whole or not at all.
// After a crash between the store and the queue's removal the copy is
// already there, perhaps moved to cur/ and flagged by a client: kept as is.
#include "localdelivery/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>

#include "base/dirflush.h"
#include "base/fs.h"
#include "localdelivery/internal.h"

namespace postern::localdelivery {

namespace {

constexpr std::string_view kTmp = "tmp";
constexpr std::string_view kNew = "new";
constexpr std::string_view kCur = "cur";

struct Maildir {
  base::Dir tmp, fresh, cur;  // tmp/, new/, cur/
};

// The Maildir's three directories, opened by descriptor below the mailbox
// directory without following links; made when create.
base::Result<Maildir> openMaildir(std::string_view dataPath, const MailboxParts& parts,
                                  bool create) {
  const std::string_view top[] = {kMaildirName};
  auto md = openMailbox(dataPath, parts, top, create);
  if (!md) return base::Fail(md.error());
  auto sub = [&](std::string_view name) -> base::Result<base::Dir> {
    auto dir = base::OpenSubdir(*md, name, create, kDirMode);
    if (dir) return dir;
    if (base::IsSymlink(dir.error())) return base::Fail(ErrInvalidPathElements);
    if (create) return base::FailWrap("mkdir mailbox: ", dir.error());
    return base::Fail(dir.error());
  };
  auto tmp = sub(kTmp);
  if (!tmp) return base::Fail(tmp.error());
  auto fresh = sub(kNew);
  if (!fresh) return base::Fail(fresh.error());
  auto cur = sub(kCur);
  if (!cur) return base::Fail(cur.error());
  return Maildir{std::move(*tmp), std::move(*fresh), std::move(*cur)};
}

// Calls visit(name, dirent type) for every entry of dir but "." and "..",
// until visit answers false. Reads a descriptor of its own, so dir stays
// usable.
base::Status eachEntry(const base::Dir& dir,
                       const std::function<bool(const char* name, unsigned char type)>& visit) {
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open", dir.path(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno("open", dir.path(), err));
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(e->d_name, e->d_type)) break;
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::Error::FromErrno("readdirent", dir.path(), err));
  return {};
}

// Whether name in dir is a regular file: by its entry type where the file
// system gives one, else (or when st is wanted) by lstat.
bool isRegular(const base::Dir& dir, const char* name, unsigned char type,
               struct stat* st = nullptr) {
  if (st == nullptr) {
    if (type == DT_REG) return true;
    if (type != DT_UNKNOWN) return false;
  }
  struct stat local {};
  struct stat* out = st != nullptr ? st : &local;
  return ::fstatat(dir.fd(), name, out, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(out->st_mode);
}

// Whether a plain file of this queue id lies in new/ or cur/. A found one
// is made durable where it lies: the crash that brought us here may have
// come before the flush of its directory.
base::Result<bool> alreadyDelivered(const Maildir& md, std::string_view queueID) {
  const std::string prefix = std::string(queueID) + ".";
  for (const base::Dir* dir : {&md.fresh, &md.cur}) {
    bool found = false;
    auto st = eachEntry(*dir, [&](const char* name, unsigned char type) {
      found = std::string_view(name).starts_with(prefix) && isRegular(*dir, name, type);
      return !found;
    });
    if (!st) return base::Fail(st.error());
    if (found) {
      if (auto synced = base::SyncDirShared(*dir); !synced) return base::Fail(synced.error());
      return true;
    }
  }
  return false;
}

std::string finalName(const std::string& tmpName, uint64_t size) {
  return tmpName + ",S=" + std::to_string(size);
}

// The size a Maildir name carries (",S=<bytes>" before any ":2," info).
std::optional<int64_t> sizeInName(std::string_view name) {
  const size_t info = name.find(':');
  if (info != std::string_view::npos) name = name.substr(0, info);
  const size_t at = name.find(",S=");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(at + 3);
  int64_t size = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec != std::errc() || end == digits.data() ||
      (end != digits.data() + digits.size() && *end != ',')) {
    return std::nullopt;
  }
  return size;
}

// The directory of a "Maildir/new/<name>" or "Maildir/cur/<name>" file name,
// and the name; none for anything else.
std::optional<std::pair<std::string_view, std::string_view>> splitListed(std::string_view file) {
  const std::string prefix = std::string(kMaildirName) + "/";
  if (!file.starts_with(prefix)) return std::nullopt;
  file.remove_prefix(prefix.size());
  for (const std::string_view sub : {kNew, kCur}) {
    if (file.size() > sub.size() + 1 && file.starts_with(sub) && file[sub.size()] == '/') {
      const std::string_view name = file.substr(sub.size() + 1);
      if (name.find('/') != std::string_view::npos || name == "." || name == "..") break;
      return std::pair{sub, name};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string maildirHost(std::string_view host) {
  static constexpr char kOctal[] = "01234567";
  std::string out;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                       (u >= '0' && u <= '9') || u == '.' || u == '-' || u == '_';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('\\');
      out.push_back(kOctal[(u >> 6) & 7]);
      out.push_back(kOctal[(u >> 3) & 7]);
      out.push_back(kOctal[u & 7]);
    }
  }
  return out.empty() ? std::string("localhost") : out;
}

namespace {

// What StoreMaildir and StoreMaildirLinked do first: check the names, open
// (making it where missing) the Maildir, and look for an earlier copy of
// the message. None: the copy is there already, nothing more to do.
base::Result<std::optional<Maildir>> maildirTarget(std::string_view dataPath,
                                                   std::string_view mailboxAddr,
                                                   std::string_view queueID) {
  auto parts = storeParts(mailboxAddr, queueID);
  if (!parts) return base::Fail(parts.error());
  auto md = openMaildir(dataPath, *parts, true);
  if (!md) return base::Fail(md.error());
  auto kept = alreadyDelivered(*md, queueID);
  if (!kept) return base::Fail(kept.error());
  if (*kept) return std::optional<Maildir>();
  return std::optional<Maildir>(std::move(*md));
}

}  // namespace

// Losing or doubling mail is at stake here: look for an earlier copy first,
// and return success only once the new/ entry is flushed.
base::Status StoreMaildir(std::string_view dataPath, std::string_view mailboxAddr,
                          std::string_view queueID, std::string_view host, std::string_view raw) {
  auto md = maildirTarget(dataPath, mailboxAddr, queueID);
  if (!md) return base::Fail(md.error());
  if (!*md) return {};
  const std::string tmpName = std::string(queueID) + "." + maildirHost(host);
  const std::string name = finalName(tmpName, raw.size());
  if (auto st = base::WriteFileAtomicVia((*md)->tmp, tmpName, (*md)->fresh, name, raw,
                                         {.mode = kFileMode, .sync = true});
      !st) {
    if (base::IsSymlink(st.error())) return base::Fail(ErrInvalidPathElements);
    return base::Fail(osError(st.error()));
  }
  return base::SyncDirShared((*md)->fresh);
}

base::Status StoreMaildirLinked(std::string_view dataPath, std::string_view mailboxAddr,
                                std::string_view queueID, std::string_view host,
                                const base::Dir& srcDir, std::string_view srcName) {
  auto md = maildirTarget(dataPath, mailboxAddr, queueID);
  if (!md) return base::Fail(md.error());
  if (!*md) return {};
  const std::string tmpName = std::string(queueID) + "." + maildirHost(host);
  auto copy = linkCopy(srcDir, srcName, (*md)->tmp, tmpName);
  if (!copy) return base::Fail(copy.error());
  return placeLinked((*md)->tmp, tmpName, (*md)->fresh, finalName(tmpName, copy->size), *copy);
}

base::Result<std::vector<std::string>> ListMaildirFiles(std::string_view dataPath,
                                                        std::string_view mailboxAddr) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  auto md = openMaildir(dataPath, *parts, false);
  if (!md) {
    if (base::IsNotExist(md.error())) return std::vector<std::string>{};
    return base::Fail(md.error());
  }
  std::vector<std::string> names;
  for (const auto& [dir, sub] : {std::pair{&md->cur, kCur}, std::pair{&md->fresh, kNew}}) {
    const std::string prefix = std::string(kMaildirName) + "/" + std::string(sub) + "/";
    auto st = eachEntry(*dir, [&](const char* name, unsigned char type) {
      if (name[0] != '.' && isRegular(*dir, name, type)) names.push_back(prefix + name);
      return true;
    });
    if (!st) return base::Fail(st.error());
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> ReadMaildirMessage(std::string_view dataPath,
                                             std::string_view mailboxAddr,
                                             std::string_view fileName) {
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return base::Fail(parts.error());
  const auto listed = splitListed(fileName);
  if (!listed) return base::Fail("invalid file name");
  const std::string_view path[] = {kMaildirName, listed->first};
  auto dir = openMailbox(dataPath, *parts, path, false);
  if (!dir) return base::Fail(dir.error());
  auto text = base::ReadFileAt(*dir, listed->second);
  if (!text && base::IsSymlink(text.error())) return base::Fail(ErrInvalidPathElements);
  return text;
}

MailboxUsage Usage(std::string_view dataPath, std::string_view mailboxAddr, UsageBudget& budget) {
  MailboxUsage usage;
  auto parts = splitMailbox(mailboxAddr);
  if (!parts) return usage;
  // One entry of a directory; false once the budget is spent.
  auto count = [&](const base::Dir& dir, const char* name, unsigned char type, bool maildir) {
    if (budget.entries <= 0 || std::chrono::steady_clock::now() >= budget.deadline) {
      usage.complete = false;
      return false;
    }
    --budget.entries;
    const std::string_view n = name;
    if (maildir ? n.starts_with(".") : !n.ends_with(".eml")) return true;
    // A Maildir name usually carries its size; otherwise ask the file.
    const std::optional<int64_t> named = maildir ? sizeInName(n) : std::nullopt;
    if (named && type == DT_REG) {
      ++usage.messages;
      usage.bytes += *named;
      return true;
    }
    struct stat st {};
    if (!isRegular(dir, name, type, &st)) return true;
    ++usage.messages;
    usage.bytes += named ? *named : static_cast<int64_t>(st.st_size);
    return true;
  };
  if (auto flat = openMailbox(dataPath, *parts, {}, false)) {
    (void)eachEntry(*flat, [&](const char* name, unsigned char type) {
      return count(*flat, name, type, false);
    });
  }
  if (!usage.complete) return usage;
  if (auto md = openMaildir(dataPath, *parts, false)) {
    for (const base::Dir* dir : {&md->fresh, &md->cur}) {
      (void)eachEntry(*dir, [&](const char* name, unsigned char type) {
        return count(*dir, name, type, true);
      });
      if (!usage.complete) break;
    }
  }
  return usage;
}

TmpSweep CleanMaildirTmp(std::string_view dataPath, std::chrono::seconds maxAge,
                         base::Time now) {
  TmpSweep sweep;
  auto note = [&](const base::Error& err) {
    if (!sweep.firstError) sweep.firstError = err;
  };
  auto root = base::OpenDir(base::CleanPath(dataPath));
  if (!root) {
    note(root.error());
    return sweep;
  }
  auto boxes = base::OpenSubdir(*root, "mailboxes");
  if (!boxes) {
    if (!base::IsNotExist(boxes.error())) note(boxes.error());
    return sweep;
  }
  const int64_t cutoff = now.UnixNanos() / 1000000000 - maxAge.count();
  auto domains = base::ReadDir(*boxes);
  if (!domains) {
    note(domains.error());
    return sweep;
  }
  for (const auto& domain : *domains) {
    if (!domain.is_dir) continue;
    auto domainDir = base::OpenSubdir(*boxes, domain.name);
    if (!domainDir) continue;  // went away, or a link: not ours to sweep
    auto locals = base::ReadDir(*domainDir);
    if (!locals) {
      note(locals.error());
      continue;
    }
    for (const auto& local : *locals) {
      if (!local.is_dir) continue;
      const std::string_view path[] = {local.name, kMaildirName, kTmp};
      auto tmp = base::OpenSubdirs(*domainDir, path);
      if (!tmp) {
        if (!base::IsNotExist(tmp.error()) && !base::IsSymlink(tmp.error())) note(tmp.error());
        continue;
      }
      auto st = eachEntry(*tmp, [&](const char* name, unsigned char type) {
        struct stat info {};
        if (isRegular(*tmp, name, type, &info) && info.st_ctim.tv_sec < cutoff) {
          if (::unlinkat(tmp->fd(), name, 0) == 0) {
            ++sweep.removed;
          } else if (errno != ENOENT) {
            note(base::Error::FromErrno("remove", base::JoinPath(tmp->path(), name), errno));
          }
        }
        return true;
      });
      if (!st) note(st.error());
    }
  }
  return sweep;
}

}  // namespace postern::localdelivery
