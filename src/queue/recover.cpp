// The start-up repair pass over the queue directory. It undoes or finishes
// what an interrupted Enqueue, move or Remove leaves, using the fixed order
// of their renames to tell which way each one was going, so that no
// acknowledged message stays invisible to the listings. Only regular files
// are repaired: anything else (a directory, a link, a pipe) is logged and
// left alone, and so is every file of its message. Not safe to run while
// anything else uses the queue. A repair that fails is logged and the pass
// goes on: one odd entry must not keep the server from starting.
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
      if (!entry.is_regular) {
        // Its message, if it names one, is not ours to repair: a rename
        // onto a directory fails, and a link must not count as a file.
        if (auto id = messageOf(entry.name)) odd_.insert(*id);
        skip(path, entry.is_dir ? "directory in a queue state directory" : "not a regular file");
        continue;
      }
      if (auto stem = stemOf(entry.name, kTempSuffix)) {
        auto id = stemOf(*stem, kEmlSuffix);
        if (!id) id = stemOf(*stem, kMetaSuffix);
        if (!id) {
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
      const bool complete = where.raw.size() == 1 && where.meta.size() == 1 &&
                            where.raw[0] == where.meta[0];
      if (complete) continue;  // the normal case
      if (odd_.contains(id)) {
        log_.Warn("queue_recovery_skipped",
                  {{"queue_id", id}, {"reason", "a file of the message is not a regular file"}});
        continue;
      }
      if (where.raw.size() == 1 && where.meta.size() == 1) {
        const std::string& rawDir = where.raw[0];
        const std::string& metaDir = where.meta[0];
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
      if (auto st = base::SyncDir(dir); !st) {
        log_.Warn("queue_recovery_failed", {{"action", "sync_dir"}, {"err", st.error()}});
      }
    }
  }

 private:
  void repaired(const std::string& id, std::string_view action, const base::Status& st,
                std::initializer_list<std::string> dirs) {
    if (!st) {
      log_.Warn("queue_recovery_failed",
                {{"queue_id", id}, {"action", action}, {"err", st.error()}});
      return;
    }
    touched_.insert(dirs.begin(), dirs.end());
    log_.Info("queue_recovered", {{"queue_id", id}, {"action", action}});
  }

  // The identifier a queue file name belongs to, temporary or not.
  static std::optional<std::string> messageOf(std::string_view name) {
    if (auto stem = stemOf(name, kTempSuffix)) name = *stem;
    if (auto id = stemOf(name, kEmlSuffix)) return id;
    return stemOf(name, kMetaSuffix);
  }

  void skip(const std::string& path, std::string_view reason) {
    log_.Warn("queue_recovery_skipped", {{"path", path}, {"reason", reason}});
  }


  base::Logger& log_;
  std::map<std::string, Sighting> seen_;
  std::set<std::string> odd_;  // messages with an entry that is no regular file
  std::set<std::string> touched_;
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
  return {};
}

}  // namespace postern::queue
