// Operator actions on deferred and bounced mail; see actions.h. The queue
// manager moves a deferred message only once it is due, so a message that is
// not due is the operator's to change; a retry only makes it due and leaves
// the move to the queue manager, so active keeps one writer.
#include "queue/actions.h"

#include <cerrno>
#include <chrono>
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

// A deferred record whose next attempt has come is the queue manager's: it
// may be promoting the message now, or, just after a failed attempt, the
// record may still be the one from before the deferral, about to be
// rewritten. Either way it must not be changed or deleted under it. The
// margin covers the time between reading a record and acting on it (a
// RetryAll batch), so the queue manager cannot take it up meanwhile.
constexpr base::Duration kDueMargin = std::chrono::seconds(5);

bool due(const message::Meta& meta, base::Time now) {
  return meta.NextAttempt.IsZero() || meta.NextAttempt <= now.Add(kDueMargin);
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
// is due already and so the queue manager's.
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

// Records for RetryAll, written a batch at a time: every record of a batch is
// written before any is flushed, so the flushes overlap instead of waiting
// for one disk commit each (10,000 records took half as long on a busy test
// machine, some 20 s instead of 40 to 70). A failed batch is written again
// one by one, so one bad record does not hold back the others.
class DueWriter {
 public:
  DueWriter(const Repository& repo, base::Logger& log, const Actor& actor)
      : repo_(repo), log_(log), actor_(actor) {}

  void add(const message::Meta& meta) {
    paths_.push_back(metaPath(repo_.DeferredPath(), meta.QueueID));
    records_.push_back(message::EncodeMeta(meta));
    ids_.push_back(meta.QueueID);
    if (ids_.size() == kBatch) flush();
  }

  void flush() {
    std::vector<base::FileContent> files;
    for (size_t i = 0; i < ids_.size(); ++i) files.push_back({paths_[i], records_[i]});
    if (base::WriteFilesAtomic(files, {.mode = 0640})) {
      written_ += ids_.size();
    } else {
      for (size_t i = 0; i < ids_.size(); ++i) {
        if (auto st = base::WriteFileAtomic(paths_[i], records_[i], {.mode = 0640}); st) {
          ++written_;
        } else {
          failed(log_, actor_, "retry", ids_[i], st.error());
        }
      }
    }
    paths_.clear();
    records_.clear();
    ids_.clear();
  }

  size_t written() const { return written_; }

 private:
  static constexpr size_t kBatch = 256;
  const Repository& repo_;
  base::Logger& log_;
  const Actor& actor_;
  std::vector<std::string> paths_, records_, ids_;
  size_t written_ = 0;
};

base::Error wrongState(const base::Error& sentinel, State state) {
  return base::Error::WithDetail(sentinel, std::string("it is ") + std::string(StateName(state)));
}

}  // namespace

// Two operators acting on one message at once may leave a record without
// its raw file (a retry rewriting what a delete just removed); start-up
// repair removes it.
base::Result<RetryOutcome> Retry(const Repository& repo, std::string_view id, base::Time now,
                                 base::Logger& log, const Actor& actor) {
  auto outcome = [&]() -> base::Result<RetryOutcome> {
    if (!ValidQueueID(id)) return base::Fail(base::Error::WithDetail(ErrInvalidID, id));
    const std::string qid(id);
    const std::optional<State> state = Locate(repo, qid);
    if (!state) return base::Fail(base::Error::WithDetail(ErrNotFound, id));
    if (*state != State::Deferred) return base::Fail(wrongState(ErrNotDeferred, *state));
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
  DueWriter writer(repo, log, actor);
  for (const std::string& id : *ids) {
    auto meta = madeDue(repo, id, now);
    if (!meta) {
      if (!meta.error().Is(ErrNotFound)) failed(log, actor, "retry", id, meta.error());
      continue;
    }
    if (*meta) writer.add(**meta);
  }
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
// raw file is renamed to a temporary name first (the one step that decides
// who has the message), then the metadata goes, then the raw file. Start-up
// repair removes temporary files and metadata left without a raw file. A
// bounced message deleted in the instant between its move into bounce and
// the rewrite of its record leaves that record alone there: invisible to
// listings, and removed by the same repair.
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
