// Access to the host's PostgreSQL database "proxydb" over its local socket: connecting
// with a ping, statements with bound parameters, row counts. Owns the connection and
// result handles (closed when destroyed); NOTICEs go to the service log, not stderr.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dz::pg {

// The rows of one statement's answer, all held in memory.
class PgResult {
 public:
  int rows() const { return PQntuples(res_.get()); }
  int columns() const { return PQnfields(res_.get()); }
  bool isNull(int row, int column) const { return PQgetisnull(res_.get(), row, column) != 0; }
  // The value's text form; "" for NULL.
  std::string_view text(int row, int column) const;
  // The value's text, or a scan error naming the column when it is NULL (a row that
  // cannot give a text is unreadable).
  Result<std::string> RequiredText(int row, int column, std::string_view name) const;

 private:
  friend class PgConnection;
  struct Clear {
    void operator()(PGresult* res) const { PQclear(res); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

// One open connection; closed when destroyed or by PostGreSQLClose.
class PgConnection {
 public:
  // Runs one statement; params bind to $1, $2, ... as text, never pasted into the SQL.
  Result<PgResult> Query(std::string_view sql, const std::vector<std::string>& params = {}) const;
  Status Exec(std::string_view sql, const std::vector<std::string>& params = {}) const;
  bool open() const { return conn_ != nullptr; }
  void Close() { conn_.reset(); }

 private:
  friend Result<PgConnection> PostGreSQLConnect();
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

// "host=<socket dir> dbname=proxydb user=BrimtaStats sslmode=disable", then a ping;
// a failure is "Error pinging database: <reason>".
Result<PgConnection> PostGreSQLConnect();
void PostGreSQLClose(PgConnection& conn);
// Connects, runs one statement, closes.
Status PostGreSQLExec(std::string_view statement);
// "SELECT COUNT(*) as tcount FROM <table>"; the table must be a plain identifier.
Result<int64_t> PostGreSQLCountOfRows(std::string_view table);

}  // namespace dz::pg
