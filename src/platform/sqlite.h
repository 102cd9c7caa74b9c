// Access to SQLite files: connections opened with the 5000 ms busy timeout, deferred
// transactions, prepared statements with bound parameters and column reads. Owns the
// connection and statement handles (closed and finalized when destroyed); knows no table.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace dz::sqlite {

// A value bound to a statement parameter: an integer or a text.
using SqlValue = std::variant<int64_t, std::string_view>;

// One open SQLite connection with the 5000 ms busy timeout; closed when destroyed.
class SqliteDb {
 public:
  // Opens (and creates) the file read-write.
  static Result<SqliteDb> Open(const std::string& path);
  // Opens an existing file read only; a missing file is an error.
  static Result<SqliteDb> OpenReadOnly(const std::string& path);

  sqlite3* get() const { return db_.get(); }
  std::string errmsg() const;
  // Runs one statement with its parameters bound in order; no rows are read.
  Status Exec(std::string_view sql, std::initializer_list<SqlValue> params = {}) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  static Result<SqliteDb> OpenWith(const std::string& path, int flags);
  std::unique_ptr<sqlite3, Closer> db_;
};

// A deferred transaction of an open connection, rolled back unless committed.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(const SqliteDb& db) : db_(db) {}
  ~SqliteTransaction() {
    if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  Status Begin() {
    Status s = db_.Exec("BEGIN");
    open_ = s.ok();
    return s;
  }
  Status Commit() {
    Status s = db_.Exec("COMMIT");
    if (s.ok()) open_ = false;
    return s;
  }

 private:
  const SqliteDb& db_;
  bool open_ = false;
};

// One prepared statement of an open connection; finalized when destroyed.
class SqliteStatement {
 public:
  static Result<SqliteStatement> Prepare(const SqliteDb& db, std::string_view sql);

  // Binds the values to the parameters 1..n, after resetting the statement.
  Status Bind(std::initializer_list<SqlValue> params);
  // true when a row is ready, false when the statement is done.
  Result<bool> Step();
  int64_t Int(int column) const;
  // The column as text; nullopt for NULL.
  std::optional<std::string> Text(int column) const;
  // The column as text; a NULL is the conversion error of a row read.
  Result<std::string> RequiredText(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  std::string errmsg() const;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

}  // namespace dz::sqlite
