// The shared record of the configuration: a file path tied to the current
// document and compiled record, swapped whole under one lock. Holds them by
// pointer only, so a unit that passes the record along needs no section.
// Thread-safe as described on each member.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace postern::config {

struct Root;
class Config;
// A key of the document that the schema does not know: Path is where it
// stands ("server.bounce_notice", "mailboxes[2].passwd"), Line 1-based (0
// when unknown). The document still loads; the key is ignored.
struct UnknownKey {
  std::string Path;
  int Line = 0;
};

// Loaded ties the file path to the current document and compiled record.
// Root and Config are immutable snapshots swapped under one lock; a reader
// copies the pointers and keeps a whole, consistent configuration even if a
// reload or a console edit swaps in a new one a moment later.
class Loaded {
 public:
  // unknown: the keys of the file the schema does not know (LoadYAML).
  Loaded(std::string path, std::shared_ptr<const Root> root, std::shared_ptr<const Config> cfg,
         std::vector<UnknownKey> unknown = {});
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  // Document and compiled record taken at one instant. Right after an
  // accepted edit the document is ahead of the compiled record until the
  // engine reloads; both are still each whole.
  struct View {
    std::shared_ptr<const config::Root> Root;
    std::shared_ptr<const config::Config> Config;
  };

  const std::string& Path() const { return path_; }
  // What the load that made this record did not understand; a reload reads
  // the file into a record of its own and reports from that.
  const std::vector<UnknownKey>& UnknownKeys() const { return unknown_; }
  std::shared_ptr<const Root> CurrentRoot() const;
  std::shared_ptr<const Config> CurrentConfig() const;
  View Current() const;
  // Swaps both at once (engine reload). Hold LockEdits() around the
  // read-change-swap that leads here.
  void Set(std::shared_ptr<const Root> root, std::shared_ptr<const Config> cfg);
  // Swaps the document only (the control service's accepted edits), and so
  // on purpose breaks the pair: an accepted edit is on disk and in the
  // document at once, while routing follows only when a front end applies
  // it (the engine's reload, which Sets both). Until then the document is
  // ahead of the compiled record (see View); each is still whole. Hold
  // LockEdits() likewise.
  void SetRoot(std::shared_ptr<const Root> root);

  // The one process-wide lock over changes of the document. Everyone who
  // changes it through this record takes it for the whole change: each
  // control service instance from copying the document to the swap, the
  // engine from reading the file to the swap. So two changes never
  // interleave and none is lost by a swap of an older document. Readers do
  // not need it; they take the immutable snapshots above. It is held across
  // file writes and compiles: take it off the network thread only.
  // Lock order: this lock, then the engine's locks, then the snapshot mutex.
  [[nodiscard]] std::unique_lock<std::mutex> LockEdits() const;

 private:
  const std::string path_;
  const std::vector<UnknownKey> unknown_;
  mutable std::mutex edits_;
  mutable std::mutex mu_;
  std::shared_ptr<const Root> root_;
  std::shared_ptr<const Config> config_;
};

}  // namespace postern::config
