// A thin wrapper over SQLite for the databases that index or record what the
// files hold (never the only copy of anything): a connection, prepared
// statements with positional binding, and errors as values carrying
// SQLite's own text. A connection is used by one thread at a time; the
// caller serialises. Every call blocks on the disk: keep it off the network
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace postern::base {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positions count from 1, as in SQL.
  Statement& Bind(int pos, int64_t value);
  Statement& Bind(int pos, std::string_view text);
  Statement& BindBlob(int pos, std::string_view bytes);
  Statement& BindNull(int pos);

  // true: a row is ready; false: done.
  Result<bool> Step();
  // Step to the end, for statements that return no rows.
  Status Run();
  // Ready to run again, bindings cleared.
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  friend class SQLite;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SQLite {
 public:
  // Opens or creates the file; a busy database is waited on for up to 5 s.
  static Result<std::unique_ptr<SQLite>> Open(const std::string& path);
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;
  ~SQLite();

  // One or more statements without results.
  Status Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  int64_t LastInsertRowID() const;
  int64_t Changes() const;

 private:
  explicit SQLite(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace postern::base
