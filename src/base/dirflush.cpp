// Directory group commit; see dirflush.h. A caller needs the first flush
// numbered after the newest one begun when it arrived. If no flush is
// running it starts that one itself; otherwise it sleeps, and when the
// running flush ends one sleeper starts the next, which then covers every
// caller that came meanwhile.
#include "base/dirflush.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace postern::base {

namespace {

Status fsyncDir(int fd, const std::string& shown) {
  if (::fsync(fd) != 0) return Fail(Error::FromErrno("sync", shown, errno));
  return {};
}

}  // namespace

DirFlusher::DirFlusher() : sync_(fsyncDir) {}

DirFlusher::DirFlusher(SyncFn sync) : sync_(std::move(sync)) {}

Status DirFlusher::Flush(const Dir& dir) {
  struct stat st {};
  // Without an identity there is nobody to share with: flush alone.
  if (::fstat(dir.fd(), &st) != 0) return sync_(dir.fd(), dir.path());
  const Key key{st.st_dev, st.st_ino};

  std::unique_lock lock(mu_);
  Group& group = groups_[key];  // map nodes stay put while callers > 0
  ++group.callers;
  // A flush already running may have begun before our rename: only the
  // next one to start is sure to cover it.
  const uint64_t need = group.started + 1;
  while (group.finished < need) {
    if (group.started == group.finished) {
      const uint64_t mine = ++group.started;
      lock.unlock();
      Status st = sync_(dir.fd(), dir.path());
      lock.lock();
      group.finished = mine;
      if (st) {
        group.lastOk = mine;
      } else {
        group.lastErr = st.error();
      }
      group.changed.notify_all();
      continue;
    }
    group.changed.wait(lock);
  }
  // Any flush numbered need or later began after our rename. If none of
  // those succeeded, the newest of them failed, and its error is ours.
  Status result;
  if (group.lastOk < need) result = Fail(*group.lastErr);
  if (--group.callers == 0) groups_.erase(key);
  return result;
}

size_t DirFlusher::Callers(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::lock_guard lock(mu_);
  const auto it = groups_.find(Key{st.st_dev, st.st_ino});
  return it == groups_.end() ? 0 : it->second.callers;
}

Status SyncDirShared(const Dir& dir) {
  static DirFlusher flusher;
  return flusher.Flush(dir);
}

}  // namespace postern::base
