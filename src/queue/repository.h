// The durable on-disk queue: a message is the pair <id>.eml + <id>.meta.json
// and its state is the directory the pair lies in. Every change is durable
// when the call returns (file and directory fsyncs); listings only ever show
// complete pairs; files below the root are never reached through symbolic
// links. No state but the root path, a hook that intake's successes are
// announced to, and the claims on its messages (Owners): all methods are
// thread-safe; a caller that changes a message holds its claim, so no two
// callers ever work on the same identifier. Failures are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "message/meta.h"
#include "queue/claims.h"

namespace postern::base {
class Logger;
}

namespace postern::queue {

class Repository;

// A record that cannot be trusted, whatever is done with it: metadata that
// does not decode, is larger than kMaxMetaBytes, or names another queue_id
// (empty, with NUL, or not the file's name); a file of the pair that is a
// symbolic link or no regular file; a raw file larger than its reader's bound. Such a record stays where it is for the
// operator. Errors read "corrupt queue record: <path>: <why>".
extern const base::Error ErrCorruptRecord;

inline constexpr size_t kMaxMetaBytes = size_t{16} << 20;

// What both files of a record look like on disk (inode, size, times), to
// tell whether an operator has changed a record since it was last judged.
struct RecordVersion {
  uint64_t metaIno = 0, metaSize = 0, metaMtime = 0, metaCtime = 0;
  uint64_t emlIno = 0, emlSize = 0, emlMtime = 0, emlCtime = 0;

  friend bool operator==(const RecordVersion&, const RecordVersion&) = default;
};

// A deferred record that ListDeferredReady had to leave out.
struct CorruptRecord {
  std::string id;
  base::Error err;
  RecordVersion version;
};

// Creates incoming, active, deferred and bounce under root (mode 0750).
// Errors read "mkdir <dir>: <cause>".
base::Result<Repository> NewRepository(std::string root);

class Repository {
 public:
  // Writes <id>.eml, then <id>.meta.json, into incoming and syncs the
  // directory: on success the message survives a power loss, so the caller
  // may acknowledge it. On failure nothing of the message is left. A record
  // larger than kMaxMetaBytes, which no reader would take, is refused with
  // "metadata record too large: <n> bytes, at most <limit>" (so is such a
  // WriteMeta).
  base::Status Enqueue(const message::Meta& meta, std::string_view raw) const;

  // The raw file of a message that arrives over time: <id>.eml.tmp in
  // incoming, appended to by the caller as the bytes come. Nothing is
  // visible until the Enqueue below; dropping the file removes it, and a
  // crash leaves only the temp file, which Recover removes. Errors read
  // "open temp: <cause>".
  base::Result<base::TempFile> CreateIncomingRaw(const std::string& id) const;
  // Enqueue for such a raw file (meta.QueueID must be the id it was made
  // for): the same flushes, order of renames, hook and outcome. raw is spent
  // either way: committed, or its temp file removed.
  base::Status Enqueue(const message::Meta& meta, base::TempFile& raw) const;

  // Called on the enqueuing thread after every successful Enqueue, once the
  // message is durable: how the queue manager learns of new mail without
  // waiting for its next scan. Set it before the repository is shared.
  void OnEnqueued(std::function<void()> hook);

  // Complete identifiers in ascending byte order. A directory named like a
  // file of a message counts as no file; when skipped is given, its path is
  // added there (for the caller to report).
  base::Result<std::vector<std::string>> ListIncomingReady(
      std::vector<std::string>* skipped = nullptr) const;
  base::Result<std::vector<std::string>> ListActiveReady(
      std::vector<std::string>* skipped = nullptr) const;
  // Deferred identifiers due at now (next attempt zero or not after now);
  // a record that cannot be read or decoded is left out without an error,
  // and, when corrupt is given, listed there if it is corrupt.
  base::Result<std::vector<std::string>> ListDeferredReady(
      const base::Time& now, std::vector<CorruptRecord>* corrupt = nullptr) const;
  // The same, each identifier claimed (Owners) before its record is read,
  // and left claimed for the caller when due; a message someone else holds
  // is passed over. The caller releases what it was given.
  base::Result<std::vector<std::string>> ClaimDeferredReady(
      const base::Time& now, std::vector<CorruptRecord>* corrupt = nullptr,
      std::vector<std::string>* skipped = nullptr) const;
  // Complete identifiers of any state directory (ActivePath() and siblings).
  base::Result<std::vector<std::string>> ListComplete(const std::string& dir) const {
    return listCompleteIDs(dir);
  }

  base::Status PromoteIncomingToActive(const std::string& id) const;
  base::Status MoveDeferredToActive(const std::string& id) const;
  // The same for many identifiers at once: every pair is moved, then both
  // directories are flushed once, so a burst costs two flushes rather than
  // two per message. One status per identifier, in order; a message counts
  // as moved only once the flushes succeeded.
  std::vector<base::Status> PromoteAllIncomingToActive(const std::vector<std::string>& ids) const;
  std::vector<base::Status> MoveAllDeferredToActive(const std::vector<std::string>& ids) const;
  // Move the pair, then rewrite its metadata in the new directory.
  base::Status MoveActiveToDeferred(const std::string& id, const message::Meta& meta) const;
  base::Status MoveActiveToBounce(const std::string& id, const message::Meta& meta) const;

  // dir is one of the state directories (ActivePath() and siblings). Both
  // reads fail with ErrCorruptRecord for the cases it names; a raw file
  // larger than maxBytes is one of them, refused before it is read.
  base::Result<message::Meta> ReadMeta(const std::string& dir, const std::string& id) const;
  base::Result<std::string> ReadRaw(const std::string& dir, const std::string& id,
                                    size_t maxBytes = std::numeric_limits<size_t>::max()) const;
  // ReadRaw without the reading: the raw file open, to be read in pieces.
  base::Result<base::OpenFile> OpenRaw(const std::string& dir, const std::string& id,
                                       size_t maxBytes = std::numeric_limits<size_t>::max()) const;
  // A state directory (ActivePath() and siblings) opened below the root
  // without following links; any other directory is opened as given.
  base::Result<base::Dir> OpenState(const std::string& dir) const;
  // The name of a record's raw file inside its state directory.
  static std::string RawName(const std::string& id);
  // The on-disk version of both files (lstat; a missing file counts as zeros).
  RecordVersion Version(const std::string& dir, const std::string& id) const;
  base::Status WriteMeta(const std::string& dir, const std::string& id,
                         const message::Meta& meta) const;
  // Removes <id>.eml then <id>.meta.json; files already gone count as removed.
  base::Status Remove(const std::string& dir, const std::string& id) const;

  // Repairs what an interrupted write, move or removal leaves behind:
  // temporary files, an unacknowledged raw file in incoming, a pair split
  // between two directories, the metadata left by a half-done removal.
  // Logs "queue_recovered" per repair and WARNs about anything else odd;
  // an entry that is no regular file, and every file of its message, is
  // left alone. Must run before anything else in the process uses the
  // queue (it would take a live Enqueue's files for debris), i.e. before
  // the listeners and the queue manager start. Returns only an error in
  // listing a state directory: a repair that fails is logged and left, so
  // one bad entry cannot keep the server from starting.
  base::Status Recover(base::Logger& log) const;

  // Who holds which message: shared by every copy of this repository, so
  // the queue manager and the operator's actions (which are given the same
  // repository) respect each other's claims.
  Claims& Owners() const { return *owners_; }

  const std::string& Root() const { return root_; }
  std::string IncomingPath() const;
  std::string ActivePath() const;
  std::string DeferredPath() const;
  std::string BouncePath() const { return bounceDir(); }

 private:
  friend base::Result<Repository> NewRepository(std::string root);
  explicit Repository(std::string root) : root_(std::move(root)) {}

  std::string bounceDir() const;
  base::Result<message::Meta> readMetaIn(const base::Dir& dir, const std::string& id) const;
  base::Result<std::vector<std::string>> listCompleteIDs(
      const std::string& dir, std::vector<std::string>* skipped = nullptr) const;
  base::Result<std::vector<std::string>> listDeferredReady(const base::Time& now,
                                                           std::vector<CorruptRecord>* corrupt,
                                                           bool claim,
                                                           std::vector<std::string>* skipped) const;
  base::Status movePair(const std::string& from, const std::string& to,
                        const std::string& id) const;
  std::vector<base::Status> moveAllDurably(const std::string& from, const std::string& to,
                                           const std::vector<std::string>& ids) const;
  base::Status moveAndRewrite(const std::string& from, const std::string& to,
                              const std::string& id, const message::Meta& meta) const;
  base::Status writeMeta(const std::string& dir, const std::string& id,
                         const message::Meta& meta) const;

  std::string root_;
  std::shared_ptr<const std::function<void()>> onEnqueued_;
  std::shared_ptr<Claims> owners_ = std::make_shared<Claims>();
};

}  // namespace postern::queue
