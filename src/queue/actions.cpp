// Operator actions on deferred and bounced mail; see actions.h. Each one
// claims the message first and reads its record only then, so what it
// writes back is never older than the queue manager's last change, and
// never written while the queue manager writes. A retry only makes the
// message due and leaves the move to the queue manager.
#include "queue/actions.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "message/meta.h"
#include "queue/layout.h"
#include "queue/repository.h"

namespace postern::queue {

const base::Error ErrNotDeferred("message is not deferred");
const base::Error ErrInDelivery("message is in delivery");

namespace {

// A deferred message whose next attempt has come is for the queue manager
// to take at its next scan.
bool due(const message::Meta& meta, base::Time now) {
  return meta.NextAttempt.IsZero() || meta.NextAttempt <= now;
}

base::Error held(std::string_view id) {
  return base::Error::WithDetail(ErrInDelivery, std::string(id) + " is held by the queue manager");
}

void failed(base::Logger& log, const Actor& actor, std::string_view action, std::string_view id,
            const base::Error& err) {
  log.Warn("queue_action_failed", {{"action", action},
                                   {"queue_id", id},
                                   {"err", err},
                                   {"origin", actor.Origin},
                                   {"remote", actor.Remote}});
}

// The deferred record with its next attempt set to now, or nullopt when it
// is due already. The caller holds the message's claim.
base::Result<std::optional<message::Meta>> madeDue(const Repository& repo, const std::string& id,
                                                   base::Time now) {
  auto meta = repo.ReadMeta(repo.DeferredPath(), id);
  if (!meta) {
    if (base::IsNotExist(meta.error())) return base::Fail(base::Error::WithDetail(ErrNotFound, id));
    return std::unexpected(meta.error());
  }
  if (due(*meta, now)) return std::optional<message::Meta>{};
  meta->NextAttempt = now;
  return std::optional<message::Meta>{std::move(*meta)};
}

// RetryAll a batch at a time: the batch is claimed, its records read and
// written, and every record of it written before any is flushed, so the
// flushes overlap instead of waiting for one disk commit each (10,000
// records took half as long on a busy test machine, some 20 s instead of
// 40 to 70). A failed batch is written again one by one, so one bad record
// does not hold back the others. The claims are held only for a batch.
class DueWriter {
 public:
  DueWriter(const Repository& repo, base::Time now, base::Logger& log, const Actor& actor)
      : repo_(repo), now_(now), log_(log), actor_(actor) {}

  void add(const std::string& id) {
    pending_.push_back(id);
    if (pending_.size() == kBatch) flush();
  }

  void flush() {
    const ClaimSet claimed(repo_.Owners(), pending_);
    pending_.clear();
    std::vector<std::string> paths, records, ids;
    for (const std::string& id : claimed.ids()) {
      auto meta = madeDue(repo_, id, now_);
      if (!meta) {
        if (!meta.error().Is(ErrNotFound)) failed(log_, actor_, "retry", id, meta.error());
        continue;
      }
      if (!*meta) continue;
      paths.push_back(metaPath(repo_.DeferredPath(), id));
      records.push_back(message::EncodeMeta(**meta));
      ids.push_back(id);
    }
    std::vector<base::FileContent> files;
    for (size_t i = 0; i < ids.size(); ++i) files.push_back({paths[i], records[i]});
    if (files.empty()) return;
    if (base::WriteFilesAtomic(files, {.mode = 0640})) {
      written_ += ids.size();
      return;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (auto st = base::WriteFileAtomic(paths[i], records[i], {.mode = 0640}); st) {
        ++written_;
      } else {
        failed(log_, actor_, "retry", ids[i], st.error());
      }
    }
  }

  size_t written() const { return written_; }

 private:
  static constexpr size_t kBatch = 256;
  const Repository& repo_;
  const base::Time now_;
  base::Logger& log_;
  const Actor& actor_;
  std::vector<std::string> pending_;
  size_t written_ = 0;
};

base::Error wrongState(const base::Error& sentinel, State state) {
  return base::Error::WithDetail(sentinel, std::string("it is ") + std::string(StateName(state)));
}

}  // namespace

base::Result<RetryOutcome> Retry(const Repository& repo, std::string_view id, base::Time now,
                                 base::Logger& log, const Actor& actor) {
  auto outcome = [&]() -> base::Result<RetryOutcome> {
    if (!ValidQueueID(id)) return base::Fail(base::Error::WithDetail(ErrInvalidID, id));
    const std::string qid(id);
    const std::optional<State> state = Locate(repo, qid);
    if (!state) return base::Fail(base::Error::WithDetail(ErrNotFound, id));
    if (*state != State::Deferred) return base::Fail(wrongState(ErrNotDeferred, *state));
    const Claim claim(repo.Owners(), qid);
    if (!claim) return base::Fail(held(id));
    auto meta = madeDue(repo, qid, now);
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) return RetryOutcome::AlreadyDue;
    if (auto st = repo.WriteMeta(repo.DeferredPath(), qid, **meta); !st) {
      return std::unexpected(st.error());
    }
    return RetryOutcome::MadeDue;
  }();
  if (!outcome) {
    failed(log, actor, "retry", id, outcome.error());
    return outcome;
  }
  log.Info("queue_retry",
           {{"queue_id", id},
            {"outcome", *outcome == RetryOutcome::MadeDue ? "made_due" : "already_due"},
            {"origin", actor.Origin},
            {"remote", actor.Remote}});
  return outcome;
}

base::Result<size_t> RetryAll(const Repository& repo, base::Time now, base::Logger& log,
                              const Actor& actor) {
  auto ids = repo.ListComplete(repo.DeferredPath());
  if (!ids) {
    failed(log, actor, "retry_all", "", ids.error());
    return std::unexpected(ids.error());
  }
  DueWriter writer(repo, now, log, actor);
  for (const std::string& id : *ids) writer.add(id);
  writer.flush();
  // Losing these renames in a crash only leaves messages waiting as before.
  if (writer.written() > 0) {
    if (auto st = base::SyncDir(repo.DeferredPath()); !st) {
      failed(log, actor, "retry_all", "", st.error());
      return std::unexpected(st.error());
    }
  }
  log.Info("queue_retry_all", {{"made_due", writer.written()},
                               {"deferred", ids->size()},
                               {"origin", actor.Origin},
                               {"remote", actor.Remote}});
  return writer.written();
}

// Loses the message on purpose; the order is what keeps it crash-safe: the
// raw file is renamed to a temporary name first, then the metadata goes,
// then the raw file. Start-up repair removes temporary files and metadata
// left without a raw file, so a crash at any step finishes the delete.
base::Result<State> Delete(const Repository& repo, std::string_view id, base::Time now,
                           base::Logger& log, const Actor& actor) {
  auto deleted = [&]() -> base::Result<State> {
    if (!ValidQueueID(id)) return base::Fail(base::Error::WithDetail(ErrInvalidID, id));
    const std::string qid(id);
    const auto notFound = base::Fail(base::Error::WithDetail(ErrNotFound, id));
    const std::optional<State> state = Locate(repo, qid);
    if (!state) return notFound;
    if (*state != State::Deferred && *state != State::Bounce) {
      return base::Fail(wrongState(ErrInDelivery, *state));
    }
    const Claim claim(repo.Owners(), qid);
    if (!claim) return base::Fail(held(id));
    const std::string dir = StatePath(repo, *state);
    if (*state == State::Deferred) {
      auto meta = repo.ReadMeta(dir, qid);
      if (!meta && base::IsNotExist(meta.error())) return notFound;
      // An unreadable record is never due for the queue manager either.
      if (meta && due(*meta, now)) {
        return base::Fail(base::Error::WithDetail(ErrInDelivery, "it is due"));
      }
    }
    const std::string raw = emlPath(dir, qid);
    const std::string claimed = emlTempPath(dir, qid);
    if (::rename(raw.c_str(), claimed.c_str()) != 0) {
      if (errno == ENOENT) return notFound;
      return base::Fail(base::Error::FromErrno("rename " + raw, claimed, errno));
    }
    if (auto st = base::RemoveFile(metaPath(dir, qid)); !st) return std::unexpected(st.error());
    if (auto st = base::RemoveFile(claimed); !st) return std::unexpected(st.error());
    if (auto st = base::SyncDir(dir); !st) return base::FailWrap("sync dir: ", st.error());
    return *state;
  }();
  if (!deleted) {
    failed(log, actor, "delete", id, deleted.error());
    return deleted;
  }
  log.Info("queue_delete", {{"queue_id", id},
                            {"state", StateName(*deleted)},
                            {"origin", actor.Origin},
                            {"remote", actor.Remote}});
  return deleted;
}

}  // namespace postern::queue
