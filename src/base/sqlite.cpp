// SQLite calls with their result codes turned into errors worded by SQLite.
#include "base/sqlite.h"

#include <utility>

#include <sqlite3.h>

namespace postern::base {

namespace {

// Wraps a SQLite connection and its prepared statements, returning failures of open, prepare, step
// and exec as values. SQLite::Open yields the connection and Prepare a Statement on it; then come
// Bind, Step and the column getters for the current row, or Run when no rows matter. Statement
// owns its sqlite3_stmt but only borrows db_, for error texts, so it has to be destroyed before
// the connection. SQLite's message belongs to the connection's latest call, so it is copied here
// before another call replaces it.
Error sqliteError(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return Error(std::move(text));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far would leak if it were not finalized before being overwritten.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int pos, int64_t value) {
  sqlite3_bind_int64(stmt_, pos, value);
  return *this;
}

Statement& Statement::Bind(int pos, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so text may go away before Step.
  sqlite3_bind_text64(stmt_, pos, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::BindBlob(int pos, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, pos, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int pos) {
  sqlite3_bind_null(stmt_, pos);
  return *this;
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqliteError(db_, "sqlite step"));
}

Status Statement::Run() {
  for (;;) {
    auto more = Step();
    if (!more) {
      // The error text was copied inside Step, so resetting cannot change it.
      Reset();
      return std::unexpected(more.error());
    }
    if (!*more) break;
  }
  Reset();
  return {};
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone would keep the old values for the next run.
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::Text(int col) const {
  const auto* p = sqlite3_column_blob(stmt_, col);
  // Asked after the blob call, which may convert the value and so change its length. NULL and an
  // empty value both give an empty string; IsNull tells them apart.
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::unique_ptr<SQLite>> SQLite::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle: its message has to be read before the close
    // that releases it.
    Error err = sqliteError(db, "sqlite open " + path);
    sqlite3_close(db);
    return std::unexpected(err);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<SQLite>(new SQLite(db));
}

SQLite::~SQLite() { sqlite3_close(db_); }

Status SQLite::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string err = "sqlite exec: ";
    err += msg != nullptr ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return Fail(std::move(err));
  }
  return {};
}

Result<Statement> SQLite::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(sqliteError(db_, "sqlite prepare"));
  }
  return Statement(db_, stmt);
}

int64_t SQLite::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
int64_t SQLite::Changes() const { return sqlite3_changes64(db_); }

}  // namespace postern::base
