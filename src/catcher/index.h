// The catcher's index: every message the development pipeline left on disk
// (mailbox copies, .eml or Maildir, and fake outbound copies) as one entry
// per message with its copies, in SQLite with full-text search, at
// <data>/dev/catcher.db. The files are the truth: Sync brings the index in
// line with them, and a database that cannot be opened, is corrupt or of
// another layout is thrown away and built again from the files. Every call
// blocks (pool only) and is serialised by the index's own lock. Errors are
// values; none of them touches a file of mail except Delete.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catcher/query.h"

namespace postern::base {
class SQLite;
}

namespace postern::catcher {

// The inbox name of fake outbound copies.
inline constexpr std::string_view kOutbound = "outbound";

// One file of a message.
struct Copy {
  std::string Path;       // below the data directory
  std::string Inbox;      // the mailbox address, or "outbound"
  std::string Recipient;  // the envelope recipient, where known
  std::string Note;       // outbound: what the queue noted ("<queue id>:<how>")
  // The envelope sender of this copy: an outbound copy's is the rewritten
  // (SRS) one where the message was forwarded.
  std::string EnvelopeFrom;
};

struct Entry {
  int64_t ID = 0;
  int64_t Received = 0;  // unix nanoseconds, from the first copy's file
  std::string EnvelopeFrom, From, To, Cc, Subject, Date, Snippet;
  int64_t Size = 0;
  int64_t Attachments = 0;
  bool Unread = true;
  std::vector<Copy> Copies;

  std::vector<std::string> Inboxes() const;
  std::vector<std::string> Recipients() const;
};

struct Page {
  std::vector<Entry> Entries;  // newest first
  int64_t Total = 0;           // all matches, beyond the page too
};

class Index {
 public:
  // Opens <dataPath>/dev/catcher.db, starting afresh when it is unusable.
  static base::Result<std::unique_ptr<Index>> Open(std::string dataPath);
  ~Index();

  // Indexes new files and forgets vanished ones; the number of files
  // indexed or forgotten. A database failure drops the database so the next Sync rebuilds.
  base::Result<int> Sync();
  // The last Sync left new files for the next one (a rebuild in progress).
  bool Behind() const { return behind_; }

  base::Result<Page> List(const Query& q, int64_t limit, int64_t offset);
  base::Result<std::optional<Entry>> Get(int64_t id);
  // The oldest match with an id above after; none when there is none yet.
  base::Result<std::optional<Entry>> FirstAfter(const Query& q, int64_t after);
  base::Status MarkRead(int64_t id);
  // Removes the message's files, then its entry; the number of entries removed.
  base::Result<int64_t> Delete(int64_t id);
  base::Result<int64_t> DeleteMatching(const Query& q);
  // Deletes (files and entries) every message received before olderThan
  // (unix nanoseconds; 0: none by age) and all but the newest keep (0: no
  // count limit); the number deleted.
  base::Result<int64_t> Prune(int64_t keep, int64_t olderThan);
  // The bytes of the message's first copy.
  base::Result<std::string> Raw(const Entry& e) const;
  int64_t MaxID();
  // Every inbox that holds something, sorted.
  base::Result<std::vector<std::string>> Inboxes();

 private:
  explicit Index(std::string dataPath);
  base::Status openDB();
  base::Status addFile(const Copy& copy, int64_t mtime);
  base::Status forget(const std::string& path);
  base::Result<std::vector<Entry>> select(const std::string& where,
                                          const std::vector<std::string>& args,
                                          const std::string& tail);
  base::Status deleteIDs(const std::vector<int64_t>& ids);
  base::Result<int64_t> deleteLocked(const std::vector<int64_t>& ids);

  std::string data_;
  std::mutex mu_;
  std::unique_ptr<base::SQLite> db_;
  std::set<std::string> known_;  // copy paths in the database
  bool loaded_ = false;
  bool behind_ = false;
};

// ---- internals, exposed for tests ----------------------------------------

struct Found {
  Copy copy;
  int64_t mtime = 0;  // unix nanoseconds; 0 for a known file
};
// Every message file below dataPath the development pipeline writes; links
// and half-written outbound copies (no metadata yet) are left out. Files in
// known (paths below dataPath) are listed without their time.
std::vector<Found> ScanFiles(const std::string& dataPath, const std::set<std::string>& known);

}  // namespace postern::catcher
