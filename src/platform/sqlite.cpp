#include "platform/sqlite.h"

#include <cstdlib>

#include "base/test_hooks.h"

#include <fmt/format.h>

namespace dz::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Tests shorten the wait for a lock another connection holds.
int BusyTimeoutMs() {
  const std::string test = TestOverride("SQLITE_BUSY_MS");
  const int ms = test.empty() ? 0 : std::atoi(test.c_str());
  return ms > 0 ? ms : kBusyTimeoutMs;
}

Status BindOne(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (const auto* number = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *number);
  } else {
    auto text = std::get<std::string_view>(value);
    rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc == SQLITE_OK) return {};
  return Error{sqlite3_errmsg(sqlite3_db_handle(stmt))};
}

}  // namespace

// ---- connections ----

Result<SqliteDb> SqliteDb::OpenWith(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return Error{raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
  sqlite3_busy_timeout(raw, BusyTimeoutMs());
  return db;
}

Result<SqliteDb> SqliteDb::Open(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<SqliteDb> SqliteDb::OpenReadOnly(const std::string& path) {
  return OpenWith(path, SQLITE_OPEN_READONLY);
}

std::string SqliteDb::errmsg() const { return sqlite3_errmsg(db_.get()); }

Status SqliteDb::Exec(std::string_view sql, std::initializer_list<SqlValue> params) const {
  auto stmt = SqliteStatement::Prepare(*this, sql);
  if (!stmt) return stmt.error();
  if (Status s = stmt->Bind(params); !s) return s;
  while (true) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

// ---- statements ----

Result<SqliteStatement> SqliteStatement::Prepare(const SqliteDb& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStatement stmt;
  stmt.stmt_.reset(raw);
  if (rc != SQLITE_OK) return Error{db.errmsg()};
  if (!raw) return Error{"empty statement"};
  return stmt;
}

Status SqliteStatement::Bind(std::initializer_list<SqlValue> params) {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  int index = 1;
  for (const auto& value : params) {
    if (Status s = BindOne(stmt_.get(), index++, value); !s) return s;
  }
  return {};
}

Result<bool> SqliteStatement::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error{errmsg()};
}

int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::optional<std::string> SqliteStatement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  if (!text) return std::nullopt;
  auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column));
  return std::string(reinterpret_cast<const char*>(text), size);
}

Result<std::string> SqliteStatement::RequiredText(int column) const {
  if (auto text = Text(column)) return *std::move(text);
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return Error{
      fmt::format("Scan error on column index {}, name \"{}\": converting NULL to string is unsupported",
                  column, name ? name : "")};
}

std::string SqliteStatement::errmsg() const { return sqlite3_errmsg(sqlite3_db_handle(stmt_.get())); }

}  // namespace dz::sqlite
