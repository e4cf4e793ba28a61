// The index in SQLite. A copy joins the entry of its message: by queue id
// (mailbox copies are named by it), else by Message-ID (or, without one,
// the body's digest) within a minute, where that entry has no copy for the
// same recipient yet and no other queue id. The database runs without
// journal syncs: losing it costs a rebuild, never mail.
#include "catcher/index.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include <boost/json/parse.hpp>

#include "base/fs.h"
#include "base/sqlite.h"
#include "mime/message.h"

namespace postern::catcher {

namespace fs = std::filesystem;

namespace {

// Raised whenever the tables change; a database of another layout is rebuilt.
constexpr int kLayout = 4;
// Applied on both sides of an entry's received time, bounds included: with an entry at second 0,
// copies at 50 and at 60 can join it, one at 70 starts a new entry. The window does not slide,
// since received stays that of the first copy.
constexpr int64_t kGroupWindowNanos = 60LL * 1'000'000'000;
// Passed to mime::Snippet as the limit for the preview text stored with each entry.
constexpr size_t kSnippetChars = 200;
// An outbound copy whose metadata has not shown up after this long is
// indexed without it.
constexpr int64_t kMetaGraceNanos = 5LL * 1'000'000'000;
// New files indexed per Sync: 1,200 of them take three rounds, of 500, 500 and 200.
constexpr size_t kBatch = 500;

// Run on each open, hence IF NOT EXISTS throughout. AUTOINCREMENT keeps SQLite from reusing the id
// of a deleted row, which FirstAfter relies on to step forward by id. No foreign keys tie the
// tables: body.rowid and copies.message repeat messages.id, and the code keeps them in step. A
// changed table needs a new kLayout as well, because IF NOT EXISTS leaves an old one as it is.
constexpr const char* kSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  queue_id TEXT NOT NULL DEFAULT '',
  group_key TEXT NOT NULL DEFAULT '',
  received INTEGER NOT NULL,
  envelope_from TEXT NOT NULL DEFAULT '',
  from_ TEXT NOT NULL DEFAULT '', to_ TEXT NOT NULL DEFAULT '', cc TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '', date TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0, attachments INTEGER NOT NULL DEFAULT 0,
  snippet TEXT NOT NULL DEFAULT '', unread INTEGER NOT NULL DEFAULT 1);
CREATE INDEX IF NOT EXISTS messages_queue ON messages(queue_id);
CREATE INDEX IF NOT EXISTS messages_group ON messages(group_key);
CREATE INDEX IF NOT EXISTS messages_newest ON messages(received DESC, id DESC);
CREATE TABLE IF NOT EXISTS copies (
  path TEXT PRIMARY KEY, message INTEGER NOT NULL, inbox TEXT NOT NULL,
  recipient TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '',
  envelope_from TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS copies_message ON copies(message);
CREATE VIRTUAL TABLE IF NOT EXISTS body USING fts5(from_, to_, subject, text);
)";

// select() reads these by position, so a column added or moved here must be matched there. The
// prefix requires messages to be aliased as m.
constexpr const char* kColumns =
    "m.id, m.received, m.envelope_from, m.from_, m.to_, m.cc, m.subject, m.date, m.size, "
    "m.attachments, m.snippet, m.unread";

// The file clock may count from another epoch than Unix, so the time is converted before it is
// compared with nowNanos() or stored.
int64_t nanos(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// symlink_status does not follow links, so a link to a regular file counts as no file here.
bool plainFile(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_regular_file(e.symlink_status(ec)) && !ec;
}

// As plainFile, for directories: a link to a directory is refused, and so is a path that does not
// exist.
bool plainDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// A directory that is missing or cannot be opened yields no calls, and an error while stepping
// ends the loop; neither is reported to the caller.
template <typename F>
void eachEntry(const fs::path& dir, F&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) fn(*it);
}

// The first header of that name wins, compared without regard to case; empty when there is none.
// The sizes are compared first because std::equal is given no end for the second range.
std::string headerValue(const mime::Message& m, std::string_view name) {
  for (const auto& h : m.Headers) {
    if (h.Name.size() == name.size() &&
        std::equal(h.Name.begin(), h.Name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return h.Value;
    }
  }
  return {};
}

std::string stripAngles(std::string s) {
  while (!s.empty() && (s.front() == '<' || s.front() == ' ')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '>' || s.back() == ' ')) s.pop_back();
  return s;
}

// The queue id a mailbox copy's name carries: "<id>.eml", or the Maildir
// name "<id>.<rest>".
std::string queueIDOf(const Copy& c) {
  // Outbound names are not taken as ids; addFile reads the id from the note instead.
  if (c.Inbox == kOutbound) return {};
  const std::string name = fs::path(c.Path).filename().string();
  // Cut at the first dot, so a Maildir file whose later name parts change, as when flags are added
  // on the move to cur/, still gives the same id. A name without a dot is the id as a whole.
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The "mid:" and "sum:" prefixes keep a Message-ID from ever equalling a digest.
std::string groupKey(const mime::Message& m, std::string_view raw) {
  if (!m.MessageID.empty()) return "mid:" + m.MessageID;
  // Mailbox copies carry trace fields of their own on top; the body is shared.
  size_t at = raw.find("\r\n\r\n");
  // A CRLF blank line is looked for first, a bare LF one only if there is none. The blank line
  // itself is hashed with the body; a message without one is hashed whole.
  at = at == std::string_view::npos ? raw.find("\n\n") : at;
  const std::string_view body = at == std::string_view::npos ? raw : raw.substr(at);
  return "sum:" + std::to_string(std::hash<std::string_view>{}(body));
}

}  // namespace

// Each inbox once, in the order of Copies. The linear search keeps that order, which a set would
// lose.
std::vector<std::string> Entry::Inboxes() const {
  std::vector<std::string> out;
  for (const auto& c : Copies) {
    if (std::find(out.begin(), out.end(), c.Inbox) == out.end()) out.push_back(c.Inbox);
  }
  return out;
}

std::vector<std::string> Entry::Recipients() const {
  std::vector<std::string> out;
  for (const auto& c : Copies) {
    // Copies with no known recipient are passed over, so the result can be shorter than Copies or
    // empty.
    if (!c.Recipient.empty() &&
        std::find(out.begin(), out.end(), c.Recipient) == out.end()) {
      out.push_back(c.Recipient);
    }
  }
  return out;
}

// Walks mailboxes/<domain>/<local>/ for .eml files and Maildir messages, then dev/outbox. The
// relative paths are built with "/" and serve as the keys of copies.path and known_, so their form
// must stay the same from scan to scan, or indexed files would look both gone and new.
std::vector<Found> ScanFiles(const std::string& dataPath, const std::set<std::string>& known) {
  std::vector<Found> out;
  const fs::path data(dataPath);
  auto add = [&](const fs::directory_entry& e, std::string rel, std::string inbox) {
    // A file already indexed costs no stat: the listing's type is enough.
    int64_t mtime = 0;
    if (!known.contains(rel)) {
      std::error_code ec;
      const auto t = e.last_write_time(ec);
      // A file that vanished after it was listed, or whose time cannot be read, is left out of
      // this scan.
      if (ec) return;
      mtime = nanos(t);
    }
    // The inbox also fills in as recipient; addFile replaces it once the headers or the metadata
    // name one.
    out.push_back(Found{Copy{std::move(rel), inbox, inbox, "", ""}, mtime});
  };
  eachEntry(data / "mailboxes", [&](const fs::directory_entry& domain) {
    if (!plainDir(domain.path())) return;
    const std::string d = domain.path().filename().string();
    eachEntry(domain.path(), [&](const fs::directory_entry& local) {
      if (!plainDir(local.path())) return;
      const std::string l = local.path().filename().string();
      const std::string addr = l + "@" + d;
      const std::string base = "mailboxes/" + d + "/" + l + "/";
      eachEntry(local.path(), [&](const fs::directory_entry& f) {
        const std::string name = f.path().filename().string();
        if (name.ends_with(".eml") && plainFile(f)) add(f, base + name, addr);
      });
      if (!plainDir(local.path() / "Maildir")) return;
      // Maildir's tmp/ is not visited, as it holds deliveries still being written.
      for (const char* sub : {"new", "cur"}) {
        const fs::path dir = local.path() / "Maildir" / sub;
        if (!plainDir(dir)) continue;
        eachEntry(dir, [&](const fs::directory_entry& f) {
          const std::string name = f.path().filename().string();
          // Maildir readers ignore names with a leading dot, and so does this scan.
          if (!name.starts_with(".") && plainFile(f)) {
            add(f, base + "Maildir/" + sub + "/" + name, addr);
          }
        });
      }
    });
  });
  const fs::path outbox = data / "dev" / "outbox";
  if (plainDir(outbox)) {
    const int64_t now = nowNanos();
    eachEntry(outbox, [&](const fs::directory_entry& f) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".eml") || !plainFile(f)) return;
      std::error_code ec;
      const std::string meta = name.substr(0, name.size() - 4) + ".meta.json";
      // Without its .meta.json, a file written 2 seconds ago is skipped and looked at again by the
      // next scan; one written 6 seconds ago is listed. Indexing it too early would store it
      // without its envelope and note, as a known path is not read again.
      if (!fs::exists(outbox / meta, ec)) {
        const auto t = f.last_write_time(ec);
        if (ec || now - nanos(t) < kMetaGraceNanos) return;
      }
      add(f, "dev/outbox/" + name, std::string(kOutbound));
    });
  }
  return out;
}

base::Result<std::unique_ptr<Index>> Index::Open(std::string dataPath) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Index> idx(new Index(std::move(dataPath)));
  if (auto st = idx->openDB(); !st) return std::unexpected(st.error());
  return idx;
}

Index::Index(std::string dataPath) : data_(std::move(dataPath)) {}
// Defined here, where base::SQLite is a complete type; the header only declares it, and the
// unique_ptr member needs the full type to destroy it.
Index::~Index() = default;

// Forgets the old connection and everything derived from it first, so a later Sync reloads known_
// from whatever database is now open. Sync calls it with mu_ held; Open calls it before anyone
// else has the object.
base::Status Index::openDB() {
  db_.reset();
  known_.clear();
  loaded_ = false;
  const std::string dir = base::JoinPath(data_, "dev");
  if (auto st = base::MkdirAll(dir, 0750); !st) return st;
  const std::string path = base::JoinPath(dir, "catcher.db");
  // Twice at most: as found, then from nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      // The write-ahead log and shared-memory file go with the database: a log left over from the
      // old file does not belong to the new one. The handle from the first attempt is already
      // closed here, as it went out of scope with that pass of the loop.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(path + suffix, ec);
      }
    }
    auto db = base::SQLite::Open(path);
    if (!db) {
      if (attempt == 1) return std::unexpected(db.error());
      continue;
    }
    // SQLite answers a sound file with the single row "ok"; another text, or a failure to step,
    // sends the loop to the rebuild.
    auto check = (*db)->Prepare("PRAGMA quick_check");
    bool ok = check.has_value();
    if (ok) {
      auto row = check->Step();
      ok = row && *row && check->Text(0) == "ok";
    }
    // Lets go of the finished statement before the schema runs, since an open read could stand in
    // the way of the switch to WAL.
    check = base::Result<base::Statement>(base::Statement());
    if (ok) {
      auto version = (*db)->Prepare("PRAGMA user_version");
      // Stays -1 when the version cannot be read, which matches neither accepted case below. The
      // table count starts at -1 for the same reason.
      int64_t v = -1;
      if (version) {
        if (auto row = version->Step(); row && *row) v = version->Int(0);
      }
      // A new file says 0 and has no tables yet.
      auto tables = (*db)->Prepare("SELECT count(*) FROM sqlite_master");
      int64_t n = -1;
      if (tables) {
        if (auto row = tables->Step(); row && *row) n = tables->Int(0);
      }
      // Version 4 passes, and so does 0 with no tables. Version 3, or 0 with tables already there,
      // is rebuilt.
      ok = v == kLayout || (v == 0 && n == 0);
    }
    if (ok) ok = (*db)->Exec(kSchema).has_value();
    // Written after the tables exist: if the schema stops halfway, the file still says 0 but has
    // tables, and the next open rebuilds it.
    if (ok) ok = (*db)->Exec("PRAGMA user_version = " + std::to_string(kLayout)).has_value();
    if (ok) {
      db_ = std::move(*db);
      return {};
    }
  }
  return base::Fail("catcher index unusable: " + path);
}

// Takes the lock twice: first to open the database and copy known_, then to write. In between it
// scans the files and works out the difference, on its own copies of the data.
base::Result<int> Index::Sync() {
  std::unique_lock lock(mu_);
  if (!db_) {
    if (auto st = openDB(); !st) return std::unexpected(st.error());
  }
  // For failures of the database. It leaves known_ and loaded_ as they are, because openDB clears
  // them when the next Sync finds db_ empty.
  auto fail = [this](const base::Error& err) -> base::Result<int> {
    // Whatever went wrong, the next round starts from a fresh database.
    db_.reset();
    const std::string path = base::JoinPath(base::JoinPath(data_, "dev"), "catcher.db");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(path + suffix, ec);
    }
    return std::unexpected(err);
  };
  // The stored paths are read once per opened database; after that, known_ is kept current by the
  // commit below and by deleteLocked.
  if (!loaded_) {
    auto paths = db_->Prepare("SELECT path FROM copies");
    if (!paths) return fail(paths.error());
    for (;;) {
      auto row = paths->Step();
      if (!row) return fail(row.error());
      if (!*row) break;
      known_.insert(paths->Text(0));
    }
    loaded_ = true;
  }
  // The files are looked at without the lock, so pages are answered
  // meanwhile; what changes in between (a delete) is found again next round.
  const std::set<std::string> known = known_;
  lock.unlock();
  std::vector<Found> found = ScanFiles(data_, known);
  std::set<std::string> present;
  // Points into found, which must therefore not grow or be moved while fresh is in use.
  std::vector<const Found*> fresh;
  for (const auto& f : found) {
    present.insert(f.copy.Path);
    if (!known.contains(f.copy.Path)) fresh.push_back(&f);
  }
  std::vector<std::string> gone;
  for (const auto& p : known) {
    if (!present.contains(p)) gone.push_back(p);
  }
  if (fresh.empty() && gone.empty()) return 0;
  // Oldest first, so ids rise with arrival within a batch and an entry takes its received time
  // from its earliest copy there. The path settles equal times, which makes the order repeatable.
  std::sort(fresh.begin(), fresh.end(), [](const Found* a, const Found* b) {
    return a->mtime != b->mtime ? a->mtime < b->mtime : a->copy.Path < b->copy.Path;
  });
  // A rebuild goes in rounds, so pages and the API are answered between them.
  behind_ = fresh.size() > kBatch;
  // Keeps the 500 oldest. The rest do not enter known_, so the next Sync sees them as new again.
  if (behind_) fresh.resize(kBatch);
  lock.lock();
  // Another Sync may have failed and dropped the database while the lock was released.
  if (!db_) return base::Fail("catcher index closed");
  // One transaction for the whole round: a failure partway leaves no entry without its search text
  // or its copy.
  if (auto st = db_->Exec("BEGIN"); !st) return fail(st.error());
  // New copies first: a Maildir message moved from new/ to cur/ joins its
  // entry before the old name goes, so its entry (and id) stays.
  for (const Found* f : fresh) {
    if (auto st = addFile(f->copy, f->mtime); !st) {
      (void)db_->Exec("ROLLBACK");
      return fail(st.error());
    }
  }
  for (const auto& p : gone) {
    if (auto st = forget(p); !st) {
      (void)db_->Exec("ROLLBACK");
      return fail(st.error());
    }
  }
  if (auto st = db_->Exec("COMMIT"); !st) return fail(st.error());
  // Only after the commit, so a failed round does not mark files as indexed. A file that addFile
  // could not read is entered too, without a row in copies.
  for (const Found* f : fresh) known_.insert(f->copy.Path);
  for (const auto& p : gone) known_.erase(p);
  return static_cast<int>(fresh.size() + gone.size());
}

// Reads the file, works out envelope, queue id and group key, then finds an entry to join or
// creates one, and last records the copy. It expects mu_ held and Sync's transaction open.
base::Status Index::addFile(const Copy& found, int64_t mtime) {
  auto raw = base::ReadFile(base::JoinPath(data_, found.Path));
  // Gone between the listing and now: the next round forgets it.
  if (!raw) return {};
  Copy copy = found;
  std::string envelopeFrom;
  if (copy.Inbox == kOutbound) {
    const std::string metaPath =
        base::JoinPath(data_, copy.Path.substr(0, copy.Path.size() - 4) + ".meta.json");
    if (auto meta = base::ReadFile(metaPath)) {
      boost::system::error_code ec;
      auto v = boost::json::parse(*meta, ec);
      if (!ec && v.is_object()) {
        // A key that is missing or not a string reads as empty, so incomplete metadata does not
        // stop the indexing.
        auto str = [&](const char* key) -> std::string {
          const auto* p = v.as_object().if_contains(key);
          return p != nullptr && p->is_string() ? std::string(p->as_string()) : std::string();
        };
        envelopeFrom = str("envelope_from");
        copy.Recipient = str("envelope_to");
        copy.Note = str("note");
      }
    }
  }
  const mime::Message m = mime::Parse(*raw);
  if (copy.Inbox != kOutbound) {
    // A mailbox copy has its envelope in the headers. Without a Delivered-To, the recipient stays
    // the address formed from the directory names.
    envelopeFrom = stripAngles(headerValue(m, "Return-Path"));
    if (auto to = stripAngles(headerValue(m, "Delivered-To")); !to.empty()) copy.Recipient = to;
  }
  std::string queueID = queueIDOf(copy);
  // The queue notes its own reference ("<queue id>:<how>") on an outbound copy.
  if (copy.Inbox == kOutbound && copy.Note.find(':') != std::string::npos) {
    // "abc:x" gives the id "abc". A note without a colon leaves the id empty, and the copy is
    // matched by its group key.
    queueID = copy.Note.substr(0, copy.Note.find(':'));
  }
  const std::string key = groupKey(m, *raw);

  // 0 stands for "no entry yet"; SQLite hands out ids from 1 here.
  int64_t id = 0;
  // A match by queue id needs no check of time or recipient, so a Maildir file renamed from new/
  // to cur/ finds its entry even while the old path is still recorded there.
  if (!queueID.empty()) {
    auto byQueue = db_->Prepare("SELECT id FROM messages WHERE queue_id = ? LIMIT 1");
    if (!byQueue) return std::unexpected(byQueue.error());
    byQueue->Bind(1, queueID);
    auto row = byQueue->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) id = byQueue->Int(0);
  }
  if (id == 0) {
    // Reached with a queue id only when no entry has it, so such a copy may join just an entry
    // that has none yet; a copy without an id may join either kind. The NOT EXISTS part keeps the
    // same mail sent twice to one recipient as two entries. Among several candidates the newest is
    // taken.
    auto byKey = db_->Prepare(
        "SELECT m.id FROM messages m WHERE m.group_key = ? AND m.received BETWEEN ? AND ? "
        "AND (m.queue_id = '' OR ? = '') AND NOT EXISTS (SELECT 1 FROM copies c WHERE "
        "c.message = m.id AND c.inbox = ? AND c.recipient = ?) ORDER BY m.id DESC LIMIT 1");
    if (!byKey) return std::unexpected(byKey.error());
    byKey->Bind(1, key)
        .Bind(2, mtime - kGroupWindowNanos)
        .Bind(3, mtime + kGroupWindowNanos)
        .Bind(4, queueID)
        .Bind(5, copy.Inbox)
        .Bind(6, copy.Recipient);
    auto row = byKey->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) id = byKey->Int(0);
  }
  if (id != 0) {
    if (!queueID.empty()) {
      // An entry begun by a copy without a queue id takes over the first one that arrives, and
      // later copies then find it by that id. The condition on queue_id keeps an id already set.
      auto set = db_->Prepare("UPDATE messages SET queue_id = ? WHERE id = ? AND queue_id = ''");
      if (!set) return std::unexpected(set.error());
      set->Bind(1, queueID).Bind(2, id);
      if (auto st = set->Run(); !st) return st;
    }
  } else {
    // Subject, sender, size and snippet come from this first copy; those that join later add only
    // a row in copies. unread is left to its default of 1.
    auto ins = db_->Prepare(
        "INSERT INTO messages (queue_id, group_key, received, envelope_from, from_, to_, cc, "
        "subject, date, size, attachments, snippet) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!ins) return std::unexpected(ins.error());
    // The HTML part is turned into text only when there is no plain text, so such mail can be
    // searched and previewed too.
    const std::string text = m.Text.empty() ? mime::HTMLText(m.HTML) : m.Text;
    ins->Bind(1, queueID)
        .Bind(2, key)
        .Bind(3, mtime)
        .Bind(4, envelopeFrom)
        .Bind(5, m.From)
        .Bind(6, m.To)
        .Bind(7, m.Cc)
        .Bind(8, m.Subject)
        .Bind(9, m.Date)
        .Bind(10, static_cast<int64_t>(raw->size()))
        .Bind(11, static_cast<int64_t>(m.Attachments()))
        .Bind(12, mime::Snippet(text, kSnippetChars));
    if (auto st = ins->Run(); !st) return st;
    // Must be read before the insert into body, which would change it. The same number becomes the
    // body's rowid and links the search text to its entry.
    id = db_->LastInsertRowID();
    auto fts = db_->Prepare("INSERT INTO body (rowid, from_, to_, subject, text) VALUES (?,?,?,?,?)");
    if (!fts) return std::unexpected(fts.error());
    // To and Cc share one search column, so a search of to_ finds Cc recipients as well.
    fts->Bind(1, id).Bind(2, m.From).Bind(3, m.To + " " + m.Cc).Bind(4, m.Subject).Bind(5, text);
    if (auto st = fts->Run(); !st) return st;
  }
  // The path is the primary key: indexing a path again replaces its row instead of failing. The
  // envelope sender is kept per copy because it can differ between the copies of one message.
  auto cp = db_->Prepare(
      "INSERT OR REPLACE INTO copies (path, message, inbox, recipient, note, envelope_from) "
      "VALUES (?,?,?,?,?,?)");
  if (!cp) return std::unexpected(cp.error());
  cp->Bind(1, copy.Path)
      .Bind(2, id)
      .Bind(3, copy.Inbox)
      .Bind(4, copy.Recipient)
      .Bind(5, copy.Note)
      .Bind(6, envelopeFrom);
  return cp->Run();
}

// Drops one copy, and the entry with it when that was the last. It does not touch files.
base::Status Index::forget(const std::string& path) {
  // RETURNING yields the entry's id from the delete itself, with no lookup beforehand.
  auto del = db_->Prepare("DELETE FROM copies WHERE path = ? RETURNING message");
  if (!del) return std::unexpected(del.error());
  del->Bind(1, path);
  auto row = del->Step();
  if (!row) return std::unexpected(row.error());
  // No row is no error: deleteLocked may have removed it during the scan, or addFile never stored
  // it because the file was gone.
  if (!*row) return {};
  const int64_t id = del->Int(0);
  // The id is read before this, since a reset statement has no current row.
  del->Reset();
  auto left = db_->Prepare("SELECT count(*) FROM copies WHERE message = ?");
  if (!left) return std::unexpected(left.error());
  left->Bind(1, id);
  auto n = left->Step();
  if (!n) return std::unexpected(n.error());
  // With two copies, losing one leaves a count of 1 and the entry stays; losing the other gives 0
  // and the entry goes.
  if (*n && left->Int(0) > 0) return {};
  return deleteIDs({id});
}

// Clears each of the three tables by hand, as the schema has no cascades. Files are the caller's
// concern.
base::Status Index::deleteIDs(const std::vector<int64_t>& ids) {
  for (const char* sql : {"DELETE FROM messages WHERE id = ?", "DELETE FROM body WHERE rowid = ?",
                          "DELETE FROM copies WHERE message = ?"}) {
    auto st = db_->Prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (const int64_t id : ids) {
      st->Bind(1, id);
      if (auto done = st->Run(); !done) return done;
    }
  }
  return {};
}

// The caller must hold mu_. where and tail become part of the SQL and refer to messages as m; args
// are bound as text to the placeholders in order, starting at 1.
base::Result<std::vector<Entry>> Index::select(const std::string& where,
                                               const std::vector<std::string>& args,
                                               const std::string& tail) {
  if (!db_) return base::Fail("catcher index not open");
  auto st = db_->Prepare(std::string("SELECT ") + kColumns + " FROM messages m WHERE " + where +
                         " " + tail);
  if (!st) return std::unexpected(st.error());
  for (size_t i = 0; i < args.size(); ++i) st->Bind(static_cast<int>(i + 1), args[i]);
  std::vector<Entry> out;
  std::map<int64_t, size_t> at;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Entry e;
    e.ID = st->Int(0);
    e.Received = st->Int(1);
    e.EnvelopeFrom = st->Text(2);
    e.From = st->Text(3);
    e.To = st->Text(4);
    e.Cc = st->Text(5);
    e.Subject = st->Text(6);
    e.Date = st->Text(7);
    e.Size = st->Int(8);
    e.Attachments = st->Int(9);
    e.Snippet = st->Text(10);
    e.Unread = st->Int(11) != 0;
    at[e.ID] = out.size();
    out.push_back(std::move(e));
  }
  if (out.empty()) return out;
  // Sorted by path, "dev/outbox/..." comes before "mailboxes/...", so outbound copies lead the
  // list of an entry that has both.
  auto copies = db_->Prepare(
      "SELECT path, inbox, recipient, note, envelope_from FROM copies WHERE message = ? "
      "ORDER BY path");
  if (!copies) return std::unexpected(copies.error());
  for (auto& e : out) {
    copies->Bind(1, e.ID);
    for (;;) {
      auto row = copies->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      e.Copies.push_back(Copy{copies->Text(0), copies->Text(1), copies->Text(2),
                              copies->Text(3), copies->Text(4)});
    }
    // Readies the statement for the next entry's id; it is prepared once for all of them.
    copies->Reset();
  }
  return out;
}

// The total and the page are read with the same condition under one lock, so no Sync or delete of
// this index falls between them.
base::Result<Page> Index::List(const Query& q, int64_t limit, int64_t offset) {
  std::lock_guard lock(mu_);
  const Condition c = ToSQL(q);
  Page page;
  if (!db_) return base::Fail("catcher index not open");
  auto count = db_->Prepare("SELECT count(*) FROM messages m WHERE " + c.SQL);
  if (!count) return std::unexpected(count.error());
  for (size_t i = 0; i < c.Args.size(); ++i) count->Bind(static_cast<int>(i + 1), c.Args[i]);
  if (auto row = count->Step(); row && *row) page.Total = count->Int(0);
  // The id breaks ties between equal times, so entries do not swap places from one page to the
  // next.
  auto entries = select(c.SQL, c.Args,
                        "ORDER BY m.received DESC, m.id DESC LIMIT " + std::to_string(limit) +
                            " OFFSET " + std::to_string(offset));
  if (!entries) return std::unexpected(entries.error());
  page.Entries = std::move(*entries);
  return page;
}

// An unknown id gives an empty optional, not an error. The id is bound as text; SQLite converts it
// when comparing with the integer column.
base::Result<std::optional<Entry>> Index::Get(int64_t id) {
  std::lock_guard lock(mu_);
  auto entries = select("m.id = ?", {std::to_string(id)}, "");
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(entries->front()));
}

// Passing the returned ID as the next after walks through the matches one by one.
base::Result<std::optional<Entry>> Index::FirstAfter(const Query& q, int64_t after) {
  std::lock_guard lock(mu_);
  Condition c = ToSQL(q);
  // The number is written into the text instead of bound, so the placeholders from ToSQL still
  // count from 1.
  c.SQL = "m.id > " + std::to_string(after) + " AND " + c.SQL;
  auto entries = select(c.SQL, c.Args, "ORDER BY m.id LIMIT 1");
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(entries->front()));
}

// An id without an entry changes no row, which SQLite does not treat as an error.
base::Status Index::MarkRead(int64_t id) {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail("catcher index not open");
  auto st = db_->Prepare("UPDATE messages SET unread = 0 WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, id);
  return st->Run();
}

base::Result<int64_t> Index::Delete(int64_t id) {
  std::lock_guard lock(mu_);
  return deleteLocked({id});
}

base::Result<int64_t> Index::DeleteMatching(const Query& q) {
  std::lock_guard lock(mu_);
  const Condition c = ToSQL(q);
  // A missing database is turned into an error result, so one check below covers both that and a
  // failed Prepare.
  auto st = db_ ? db_->Prepare("SELECT m.id FROM messages m WHERE " + c.SQL)
                : base::Result<base::Statement>(base::Fail("catcher index not open"));
  if (!st) return std::unexpected(st.error());
  for (size_t i = 0; i < c.Args.size(); ++i) st->Bind(static_cast<int>(i + 1), c.Args[i]);
  // The ids are gathered in full before anything is deleted, so the query does not run over a
  // table that is changing.
  std::vector<int64_t> ids;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.push_back(st->Int(0));
  }
  return deleteLocked(ids);
}

// The two limits are independent and either is off at 0 or below; with both off nothing is
// deleted.
base::Result<int64_t> Index::Prune(int64_t keep, int64_t olderThan) {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail("catcher index not open");
  std::vector<int64_t> ids;
  const auto collect = [&](const std::string& sql) -> base::Status {
    auto st = db_->Prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      ids.push_back(st->Int(0));
    }
  };
  if (olderThan > 0) {
    // Strictly older: a message received exactly at olderThan stays.
    if (auto st = collect("SELECT id FROM messages WHERE received < " + std::to_string(olderThan));
        !st) {
      return std::unexpected(st.error());
    }
  }
  if (keep > 0) {
    // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. With keep at 100 and 103
    // messages, this yields the 3 oldest.
    if (auto st = collect("SELECT id FROM messages ORDER BY received DESC, id DESC LIMIT -1 OFFSET " +
                          std::to_string(keep));
        !st) {
      return std::unexpected(st.error());
    }
  }
  std::sort(ids.begin(), ids.end());
  // A message can fail both limits: 1 and 2 by age and 1, 2 and 3 by count leave 1, 2 and 3, each
  // handled once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return deleteLocked(ids);
}

// The caller holds mu_. There is no transaction around the loop: an error stops it, and the
// messages before it stay deleted.
base::Result<int64_t> Index::deleteLocked(const std::vector<int64_t>& ids) {
  int64_t n = 0;
  for (const int64_t id : ids) {
    auto found = select("m.id = ?", {std::to_string(id)}, "");
    if (!found) return std::unexpected(found.error());
    // An id that is already gone is passed over and not counted.
    if (found->empty()) continue;
    // The files first: an entry whose files are gone would only come back
    // from a rebuild if the files had stayed.
    for (const auto& c : found->front().Copies) {
      std::error_code ec;
      fs::remove(base::JoinPath(data_, c.Path), ec);
      if (c.Inbox == kOutbound) {
        fs::remove(base::JoinPath(data_, c.Path.substr(0, c.Path.size() - 4) + ".meta.json"), ec);
      }
      // The path is dropped even if the file could not be removed; the next Sync then meets that
      // file as new and indexes it again.
      known_.erase(c.Path);
    }
    if (auto st = deleteIDs({id}); !st) return std::unexpected(st.error());
    ++n;
  }
  return n;
}

// Needs no lock: it uses only the entry passed in and data_, which is set once in the constructor.
base::Result<std::string> Index::Raw(const Entry& e) const {
  if (e.Copies.empty()) return base::Fail("message has no file");
  // An outbound copy is what production would have sent; a mailbox copy
  // carries this server's trace fields on top.
  for (const auto& c : e.Copies) {
    if (c.Inbox == kOutbound) return base::ReadFile(base::JoinPath(data_, c.Path));
  }
  return base::ReadFile(base::JoinPath(data_, e.Copies.front().Path));
}

// 0 for an empty index, where max() alone would be NULL, and also when the database is closed or
// the query fails.
int64_t Index::MaxID() {
  std::lock_guard lock(mu_);
  if (!db_) return 0;
  auto st = db_->Prepare("SELECT coalesce(max(id), 0) FROM messages");
  if (!st) return 0;
  auto row = st->Step();
  return row && *row ? st->Int(0) : 0;
}

base::Result<std::vector<std::string>> Index::Inboxes() {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail("catcher index not open");
  // Read from copies, so "outbound" is listed beside the mailbox addresses as long as such a copy
  // exists.
  auto st = db_->Prepare("SELECT DISTINCT inbox FROM copies ORDER BY inbox");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

}  // namespace postern::catcher
