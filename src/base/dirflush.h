// Group commit for directory flushes: callers that each need a directory's
// entries on stable storage after their own rename share one fsync of it.
// Guarantee: Flush returns only after a flush of the same directory that
// started after Flush was called has finished, with that flush's outcome;
// one that was already running when the caller came is never enough.
// Blocks (fsync): call it from the blocking pool. Thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace postern::base {

class Dir;

class DirFlusher {
 public:
  // How one flush is done; fd is an open descriptor of the directory and
  // shown its path for error texts. The default is fsync(2).
  using SyncFn = std::function<Status(int fd, const std::string& shown)>;

  DirFlusher();
  explicit DirFlusher(SyncFn sync);
  DirFlusher(const DirFlusher&) = delete;
  DirFlusher& operator=(const DirFlusher&) = delete;

  // Makes every change to dir's entries made before this call durable.
  // Directories are told apart by device and inode, so two descriptors of
  // one directory share flushes whatever path opened them. Errors are the
  // sync's own ("sync <path>: <reason>").
  Status Flush(const Dir& dir);

  // Callers inside Flush for the directory of fd (leading or waiting); for
  // tests that must know a caller has arrived.
  size_t Callers(int fd) const;

 private:
  struct Group {
    uint64_t started = 0;   // flushes begun; the newest has this number
    uint64_t finished = 0;  // the newest flush that has ended (== started when idle)
    uint64_t lastOk = 0;    // the newest flush that succeeded
    std::optional<Error> lastErr;
    size_t callers = 0;
    std::condition_variable changed;
  };
  using Key = std::pair<dev_t, ino_t>;

  SyncFn sync_;
  mutable std::mutex mu_;
  std::map<Key, Group> groups_;  // only directories with callers right now
};

// The process's own flusher: every durable rename of the queue and the
// mailbox store waits on it.
Status SyncDirShared(const Dir& dir);

}  // namespace postern::base
