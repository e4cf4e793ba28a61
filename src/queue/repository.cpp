// Queue operations over the directory tree; see repository.h. The order of
// renames is what keeps a message whole across a crash: Enqueue lands the
// raw file before the metadata, moves rename the raw file first, Remove
// unlinks the raw file first. Recover relies on exactly these orders.
// Files are opened through descriptors of the root and its state
// directories, never through a symbolic link.
#include "queue/repository.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "base/dirflush.h"
#include "base/fs.h"
#include "base/quote.h"
#include "queue/layout.h"

namespace postern::queue {

const base::Error ErrCorruptRecord("corrupt queue record");

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// A record the queue manager would refuse to read is never written: the
// message would sit in its directory for ever under a reply that said it
// was taken.
base::Status fitsReader(const std::string& encoded) {
  if (encoded.size() <= kMaxMetaBytes) return {};
  return base::Fail("metadata record too large: " + std::to_string(encoded.size()) +
                    " bytes, at most " + std::to_string(kMaxMetaBytes));
}

// lstat: a link where a queue file belongs still exists, and moves along
// with its record, which the reader then reports as corrupt.
base::Status statPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error::FromErrno("stat", path, errno));
  }
  return {};
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno("rename " + from, to, errno));
  }
  return {};
}

// Concurrent moves, rewrites and removals in one state directory share the
// flush (group commit); each still returns only after a flush that began
// after its own rename.
base::Status syncDir(const std::string& dir) {
  auto d = base::OpenDir(dir);
  if (!d) return base::FailWrap("sync dir: ", d.error());
  if (auto st = base::SyncDirShared(*d); !st) return base::FailWrap("sync dir: ", st.error());
  return {};
}

base::Error corrupt(std::string_view detail) {
  return base::Error::WithDetail(ErrCorruptRecord, detail);
}

// A file we could not read because of what it is, not because the disk is
// having a bad moment: waiting will not mend it.
bool untrustworthy(const base::Error& err) {
  return base::IsSymlink(err) || err.Is(base::ErrNotRegular) || err.Is(base::ErrTooLarge);
}

void stampOf(const std::string& path, uint64_t& ino, uint64_t& size, uint64_t& mtime,
             uint64_t& ctime) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  auto nanos = [](const timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  };
  ino = st.st_ino;
  size = static_cast<uint64_t>(st.st_size);
  mtime = nanos(st.st_mtim);
  ctime = nanos(st.st_ctim);
}

}  // namespace

base::Result<Repository> NewRepository(std::string root) {
  Repository repo(std::move(root));
  for (std::string_view state : {kIncoming, kActive, kDeferred, kBounce}) {
    const std::string dir = stateDir(repo.Root(), state);
    if (auto st = base::MkdirAll(dir, kDirMode); !st) {
      return base::FailWrap("mkdir " + dir + ": ", st.error());
    }
  }
  return repo;
}

std::string Repository::IncomingPath() const { return stateDir(root_, kIncoming); }
std::string Repository::ActivePath() const { return stateDir(root_, kActive); }
std::string Repository::DeferredPath() const { return stateDir(root_, kDeferred); }
std::string Repository::bounceDir() const { return stateDir(root_, kBounce); }

std::string Repository::RawName(const std::string& id) { return id + std::string(kEmlSuffix); }

base::Result<base::Dir> Repository::OpenState(const std::string& dir) const {
  for (std::string_view state : {kIncoming, kActive, kDeferred, kBounce}) {
    if (dir != stateDir(root_, state)) continue;
    // One open does what the two below do when all is well: the root is
    // followed, the state directory itself must not be a link. Anything
    // else takes the long way, which names the failure exactly.
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        fd >= 0) {
      return base::Dir(fd, dir);
    }
    auto root = base::OpenDir(root_);
    if (!root) return base::Fail(root.error());
    return base::OpenSubdir(*root, state);
  }
  return base::OpenDir(dir);
}

// Loses the message if reordered: the metadata rename is what makes the pair
// visible, so it must come after the raw file is safely in place. Both files
// are flushed before either rename, which lets their fsyncs share a commit.
base::Status Repository::Enqueue(const message::Meta& meta, std::string_view raw) const {
  if (meta.QueueID.empty()) return base::Fail("missing queue id");
  // A directory that cannot be opened fails like the temp file in it would.
  auto dir = OpenState(IncomingPath());
  if (!dir) return base::FailWrap("open temp: ", dir.error());
  const std::string encoded = message::EncodeMeta(meta);
  if (auto st = fitsReader(encoded); !st) return st;
  const base::FileContent files[] = {{meta.QueueID + std::string(kEmlSuffix), raw},
                                     {meta.QueueID + std::string(kMetaSuffix), encoded}};
  auto removeFiles = [&](size_t count) {
    for (size_t i = count; i-- > 0;) (void)::unlinkat(dir->fd(), files[i].path.c_str(), 0);
  };
  if (auto st = base::WriteFilesAtomicAt(*dir, files, {.mode = kFileMode}); !st) {
    removeFiles(1);  // a raw file alone is debris
    return st;
  }
  // Both renames are only in memory until the directory is flushed; the
  // caller acknowledges the message as soon as we return, so flush it here.
  if (auto st = base::SyncDirShared(*dir); !st) {
    removeFiles(2);
    return base::FailWrap("sync dir: ", st.error());
  }
  if (onEnqueued_ && *onEnqueued_) (*onEnqueued_)();
  return {};
}

base::Result<base::TempFile> Repository::CreateIncomingRaw(const std::string& id) const {
  if (id.empty()) return base::Fail("missing queue id");
  auto dir = OpenState(IncomingPath());
  if (!dir) return base::FailWrap("open temp: ", dir.error());
  return base::TempFile::Create(std::move(*dir), RawName(id), {.mode = kFileMode});
}

// Loses the message if reordered, like the Enqueue above: the raw file is
// flushed with the metadata and renamed before it.
base::Status Repository::Enqueue(const message::Meta& meta, base::TempFile& raw) const {
  if (meta.QueueID.empty() || raw.name() != RawName(meta.QueueID) ||
      raw.dir().path() != IncomingPath()) {
    raw.Discard();
    return base::Fail(meta.QueueID.empty() ? "missing queue id"
                                           : "raw file " + raw.TempPath() + " is not " +
                                                 RawName(meta.QueueID) + " in incoming");
  }
  const base::Dir& dir = raw.dir();
  const std::string encoded = message::EncodeMeta(meta);
  if (auto st = fitsReader(encoded); !st) {
    raw.Discard();
    return st;
  }
  const base::FileContent files[] = {{meta.QueueID + std::string(kMetaSuffix), encoded}};
  if (auto st = base::CommitFilesAt(raw, files); !st) {
    (void)::unlinkat(dir.fd(), raw.name().c_str(), 0);  // a raw file alone is debris
    return st;
  }
  if (auto st = base::SyncDirShared(dir); !st) {
    (void)::unlinkat(dir.fd(), files[0].path.c_str(), 0);
    (void)::unlinkat(dir.fd(), raw.name().c_str(), 0);
    return base::FailWrap("sync dir: ", st.error());
  }
  if (onEnqueued_ && *onEnqueued_) (*onEnqueued_)();
  return {};
}

void Repository::OnEnqueued(std::function<void()> hook) {
  onEnqueued_ = std::make_shared<const std::function<void()>>(std::move(hook));
}

base::Result<std::vector<std::string>> Repository::listCompleteIDs(
    const std::string& dir, std::vector<std::string>* skipped) const {
  auto entries = base::ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> raws;
  std::vector<std::string> metas;
  for (const auto& entry : *entries) {
    if (entry.is_dir) {
      const bool named = stemOf(entry.name, kEmlSuffix) || stemOf(entry.name, kMetaSuffix);
      if (named && skipped != nullptr) skipped->push_back(base::JoinPath(dir, entry.name));
      continue;
    }
    if (auto id = stemOf(entry.name, kEmlSuffix)) {
      raws.push_back(std::move(*id));
    } else if (auto mid = stemOf(entry.name, kMetaSuffix)) {
      metas.push_back(std::move(*mid));
    }
  }
  // Entries come sorted by file name, which is not the order of the stems
  // ("a-.eml" < "a.eml" but "a" < "a-").
  std::sort(raws.begin(), raws.end());
  std::sort(metas.begin(), metas.end());
  std::vector<std::string> ids;
  std::set_intersection(raws.begin(), raws.end(), metas.begin(), metas.end(),
                        std::back_inserter(ids));
  return ids;
}

base::Result<std::vector<std::string>> Repository::ListIncomingReady(
    std::vector<std::string>* skipped) const {
  return listCompleteIDs(IncomingPath(), skipped);
}

base::Result<std::vector<std::string>> Repository::ListActiveReady(
    std::vector<std::string>* skipped) const {
  return listCompleteIDs(ActivePath(), skipped);
}

base::Result<std::vector<std::string>> Repository::ListDeferredReady(
    const base::Time& now, std::vector<CorruptRecord>* corrupt) const {
  return listDeferredReady(now, corrupt, false, nullptr);
}

base::Result<std::vector<std::string>> Repository::ClaimDeferredReady(
    const base::Time& now, std::vector<CorruptRecord>* corrupt,
    std::vector<std::string>* skipped) const {
  return listDeferredReady(now, corrupt, true, skipped);
}

base::Result<std::vector<std::string>> Repository::listDeferredReady(
    const base::Time& now, std::vector<CorruptRecord>* corrupt, bool claim,
    std::vector<std::string>* skipped) const {
  const std::string path = DeferredPath();
  auto ids = listCompleteIDs(path, skipped);
  if (!ids) return ids;
  std::vector<std::string> due;
  if (ids->empty()) return due;
  auto dir = OpenState(path);
  if (!dir) return base::Fail(dir.error());
  for (auto& id : *ids) {
    // Claimed before the read: the holder may be rewriting the record.
    if (claim && !owners_->TryClaim(id)) continue;
    auto meta = readMetaIn(*dir, id);
    const bool isDue =
        meta && (meta->NextAttempt.IsZero() || meta->NextAttempt <= now);
    if (!meta) {
      // Unreadable records wait for a person, not for us; the caller may
      // tell that person about the corrupt ones.
      if (corrupt != nullptr && meta.error().Is(ErrCorruptRecord)) {
        corrupt->push_back({id, meta.error(), Version(path, id)});
      }
    }
    if (!isDue) {
      if (claim) owners_->Release(id);
      continue;
    }
    due.push_back(std::move(id));
  }
  return due;
}

// Raw file first: a crash between the renames leaves the raw file in the
// target and the metadata in the source, which Recover joins in the target.
base::Status Repository::movePair(const std::string& from, const std::string& to,
                                  const std::string& id) const {
  const std::string srcEml = emlPath(from, id);
  const std::string srcMeta = metaPath(from, id);
  if (auto st = statPath(srcEml); !st) return st;
  if (auto st = statPath(srcMeta); !st) return st;
  const std::string dstEml = emlPath(to, id);
  if (auto st = renamePath(srcEml, dstEml); !st) return base::FailWrap("rename eml: ", st.error());
  if (auto st = renamePath(srcMeta, metaPath(to, id)); !st) {
    (void)renamePath(dstEml, srcEml);
    return base::FailWrap("rename meta: ", st.error());
  }
  return {};
}

// A state change is flushed before the caller acts on it, so a power loss
// cannot undo a bounce or bring back a message that was handed on. One flush
// of each directory covers every rename made before it began, so the moves
// of a whole scan share them. Until the flushes return, no move
// counts as done: the caller must not act on any of them.
std::vector<base::Status> Repository::moveAllDurably(const std::string& from,
                                                     const std::string& to,
                                                     const std::vector<std::string>& ids) const {
  std::vector<base::Status> results;
  results.reserve(ids.size());
  bool moved = false;
  for (const auto& id : ids) {
    results.push_back(movePair(from, to, id));
    moved = moved || results.back().has_value();
  }
  if (!moved) return results;
  auto synced = syncDir(to);
  if (synced) synced = syncDir(from);
  if (!synced) {
    for (auto& st : results) {
      if (st) st = base::Fail(synced.error());
    }
  }
  return results;
}

base::Status Repository::moveAndRewrite(const std::string& from, const std::string& to,
                                        const std::string& id, const message::Meta& meta) const {
  if (auto st = movePair(from, to, id); !st) return st;
  auto written = writeMeta(to, id, meta);
  // Flush the move whether or not the rewrite worked: the pair has moved.
  auto synced = syncDir(to);
  if (synced) synced = syncDir(from);
  if (!written) return written;
  return synced;
}

base::Status Repository::PromoteIncomingToActive(const std::string& id) const {
  return moveAllDurably(IncomingPath(), ActivePath(), {id}).front();
}

base::Status Repository::MoveDeferredToActive(const std::string& id) const {
  return moveAllDurably(DeferredPath(), ActivePath(), {id}).front();
}

std::vector<base::Status> Repository::PromoteAllIncomingToActive(
    const std::vector<std::string>& ids) const {
  return moveAllDurably(IncomingPath(), ActivePath(), ids);
}

std::vector<base::Status> Repository::MoveAllDeferredToActive(
    const std::vector<std::string>& ids) const {
  return moveAllDurably(DeferredPath(), ActivePath(), ids);
}

base::Status Repository::MoveActiveToDeferred(const std::string& id,
                                              const message::Meta& meta) const {
  return moveAndRewrite(ActivePath(), DeferredPath(), id, meta);
}

base::Status Repository::MoveActiveToBounce(const std::string& id,
                                            const message::Meta& meta) const {
  return moveAndRewrite(ActivePath(), bounceDir(), id, meta);
}

// The queue_id inside becomes a file name elsewhere (the mailbox copy), so
// it must be exactly the name of the file it was read from.
base::Result<message::Meta> Repository::readMetaIn(const base::Dir& dir,
                                                   const std::string& id) const {
  const std::string name = id + std::string(kMetaSuffix);
  auto text = base::ReadFileAt(dir, name, kMaxMetaBytes);
  if (!text) {
    if (untrustworthy(text.error())) return base::Fail(corrupt(text.error().Message()));
    return base::Fail(text.error());
  }
  const std::string shown = base::JoinPath(dir.path(), name);
  auto meta = message::DecodeMeta(*text);
  if (!meta) return base::Fail(corrupt(shown + ": " + meta.error().Message()));
  const std::string& qid = meta->QueueID;
  if (qid.empty()) return base::Fail(corrupt(shown + ": empty queue_id"));
  if (qid.find('\0') != std::string::npos) {
    return base::Fail(corrupt(shown + ": queue_id contains NUL"));
  }
  if (qid != id) {
    return base::Fail(corrupt(shown + ": queue_id " + base::Quote(qid) +
                              " is not the file's name"));
  }
  return meta;
}

base::Result<message::Meta> Repository::ReadMeta(const std::string& dir,
                                                 const std::string& id) const {
  auto d = OpenState(dir);
  if (!d) return base::Fail(d.error());
  return readMetaIn(*d, id);
}

base::Result<std::string> Repository::ReadRaw(const std::string& dir, const std::string& id,
                                              size_t maxBytes) const {
  auto d = OpenState(dir);
  if (!d) return base::Fail(d.error());
  auto raw = base::ReadFileAt(*d, RawName(id), maxBytes);
  if (!raw && untrustworthy(raw.error())) return base::Fail(corrupt(raw.error().Message()));
  return raw;
}

base::Result<base::OpenFile> Repository::OpenRaw(const std::string& dir, const std::string& id,
                                                 size_t maxBytes) const {
  auto d = OpenState(dir);
  if (!d) return base::Fail(d.error());
  auto raw = base::OpenFileAt(*d, RawName(id), maxBytes);
  if (!raw && untrustworthy(raw.error())) return base::Fail(corrupt(raw.error().Message()));
  return raw;
}

RecordVersion Repository::Version(const std::string& dir, const std::string& id) const {
  RecordVersion v;
  stampOf(metaPath(dir, id), v.metaIno, v.metaSize, v.metaMtime, v.metaCtime);
  stampOf(emlPath(dir, id), v.emlIno, v.emlSize, v.emlMtime, v.emlCtime);
  return v;
}

base::Status Repository::writeMeta(const std::string& dir, const std::string& id,
                                   const message::Meta& meta) const {
  auto d = OpenState(dir);
  if (!d) return base::FailWrap("open temp: ", d.error());
  const std::string encoded = message::EncodeMeta(meta);
  if (auto st = fitsReader(encoded); !st) return st;
  return base::WriteFileAtomicAt(*d, id + std::string(kMetaSuffix), encoded, {.mode = kFileMode});
}

// Flushed like every other change: a done mark that a power loss undid
// would repeat a delivery that already happened.
base::Status Repository::WriteMeta(const std::string& dir, const std::string& id,
                                   const message::Meta& meta) const {
  if (auto st = writeMeta(dir, id, meta); !st) return st;
  return syncDir(dir);
}

// Raw file first: a crash in between leaves only metadata, which Recover
// recognises as an unfinished removal.
base::Status Repository::Remove(const std::string& dir, const std::string& id) const {
  std::vector<base::Error> errs;
  if (auto st = base::RemoveFile(emlPath(dir, id)); !st) errs.push_back(st.error());
  if (auto st = base::RemoveFile(metaPath(dir, id)); !st) errs.push_back(st.error());
  if (errs.empty()) {
    // A delivered message that came back after a power loss would be sent twice.
    if (auto st = syncDir(dir); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  std::string text = "remove: [";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += ' ';
    text += errs[i].Message();
  }
  text += ']';
  return base::Fail(std::move(text));
}

}  // namespace postern::queue
