// The start-up repair pass over the queue directory. It undoes or finishes
// what an interrupted Enqueue, move or Remove leaves, using the fixed order
// of their renames to tell which way each one was going, so that no
// acknowledged message stays invisible to the listings. Not safe to run
// while anything else uses the queue; failures are logged and returned.
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "queue/layout.h"
#include "queue/repository.h"

namespace postern::queue {

namespace {

struct Sighting {
  std::vector<std::string> raw;   // state directories holding <id>.eml
  std::vector<std::string> meta;  // state directories holding <id>.meta.json
};

class Recovery {
 public:
  explicit Recovery(base::Logger& log) : log_(log) {}

  // Takes stock of one state directory, removing temporary files on the way.
  base::Status scan(const std::string& dir) {
    auto entries = base::ReadDir(dir);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      const std::string path = base::JoinPath(dir, entry.name);
      if (entry.is_dir) {
        skip(path, "directory in a queue state directory");
        continue;
      }
      if (auto stem = stemOf(entry.name, kTempSuffix)) {
        auto id = stemOf(*stem, kEmlSuffix);
        if (!id) id = stemOf(*stem, kMetaSuffix);
        if (!id || !entry.is_regular) {
          skip(path, "unknown temporary file");
          continue;
        }
        repaired(*id, "removed_temp", base::RemoveFile(path), {dir});
      } else if (auto id = stemOf(entry.name, kEmlSuffix)) {
        seen_[*id].raw.push_back(dir);
      } else if (auto mid = stemOf(entry.name, kMetaSuffix)) {
        seen_[*mid].meta.push_back(dir);
      } else {
        skip(path, "unknown file");
      }
    }
    return {};
  }

  void repair(const std::string& incoming) {
    for (const auto& [id, where] : seen_) {
      if (where.raw.size() == 1 && where.meta.size() == 1) {
        const std::string& rawDir = where.raw[0];
        const std::string& metaDir = where.meta[0];
        if (rawDir == metaDir) continue;  // complete: the normal case
        // A move renames the raw file first, so its directory is where the
        // message was going.
        const std::string from = metaPath(metaDir, id);
        const std::string to = metaPath(rawDir, id);
        base::Status st;
        if (::rename(from.c_str(), to.c_str()) != 0) {
          st = base::Fail(base::Error::FromErrno("rename " + from, to, errno));
        }
        repaired(id, "joined_pair", st, {rawDir, metaDir});
      } else if (where.raw.size() == 1 && where.meta.empty() && where.raw[0] == incoming) {
        // Enqueue lands the metadata last and syncs before acknowledging:
        // a raw file alone in incoming was never acknowledged.
        repaired(id, "removed_unacknowledged", base::RemoveFile(emlPath(incoming, id)), {incoming});
      } else if (where.raw.empty() && where.meta.size() == 1) {
        // Remove unlinks the raw file first; without it there is nothing to
        // deliver, so finish what the removal started.
        const std::string& dir = where.meta[0];
        repaired(id, "finished_remove", base::RemoveFile(metaPath(dir, id)), {dir});
      } else {
        std::string places;
        for (const auto& d : where.raw) places += " " + emlPath(d, id);
        for (const auto& d : where.meta) places += " " + metaPath(d, id);
        const char* reason = where.meta.empty()
                                 ? "raw message without metadata outside incoming"
                                 : "files of one message in more than one place";
        log_.Warn("queue_recovery_skipped", {{"queue_id", id},
                                             {"reason", reason},
                                             {"files", base::TrimSpace(places)}});
      }
    }
  }

  // Flushes every directory a repair touched.
  void sync() {
    for (const auto& dir : touched_) {
      if (auto st = base::SyncDir(dir); !st) fail(base::Error::Wrap("sync dir: ", st.error()));
    }
  }

  const std::optional<base::Error>& firstError() const { return first_; }

 private:
  void repaired(const std::string& id, std::string_view action, const base::Status& st,
                std::initializer_list<std::string> dirs) {
    if (!st) {
      log_.Warn("queue_recovery_failed",
                {{"queue_id", id}, {"action", action}, {"err", st.error()}});
      fail(st.error());
      return;
    }
    touched_.insert(dirs.begin(), dirs.end());
    log_.Info("queue_recovered", {{"queue_id", id}, {"action", action}});
  }

  void skip(const std::string& path, std::string_view reason) {
    log_.Warn("queue_recovery_skipped", {{"path", path}, {"reason", reason}});
  }

  void fail(const base::Error& err) {
    if (!first_) first_ = err;
  }

  base::Logger& log_;
  std::map<std::string, Sighting> seen_;
  std::set<std::string> touched_;
  std::optional<base::Error> first_;
};

}  // namespace

base::Status Repository::Recover(base::Logger& log) const {
  Recovery recovery(log);
  for (std::string_view state : {kIncoming, kActive, kDeferred, kBounce}) {
    if (auto st = recovery.scan(stateDir(root_, state)); !st) {
      return base::FailWrap("recover: ", st.error());
    }
  }
  recovery.repair(IncomingPath());
  recovery.sync();
  if (const auto& err = recovery.firstError()) return base::FailWrap("recover: ", *err);
  return {};
}

}  // namespace postern::queue
