/*
 * Opens PostgreSQL connections, runs statements on them and turns libpq's outcomes into Result
 * values with one-line messages. PostGreSQLConnect builds the connection string, routes notices to
 * the log and hands out a connection only after a ping has succeeded. Query does the work for
 * Exec, PostGreSQLExec and PostGreSQLCountOfRows; the last two open a connection per call and let
 * its destructor close it. An answer owns its libpq memory, so a view from text() must not outlive
 * its PgResult.
 */
#include "platform/postgresql.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace dz::pg {
namespace {

constexpr std::string_view kDatabase = "proxydb";
constexpr std::string_view kUser = "BrimtaStats";

// libpq's messages span lines ("...failed: reason\n\tIs the server running...");
// the system's messages are single lines.
std::string OneLine(std::string_view text) {
  // A run of breaks and tabs becomes one space, written only when another character follows:
  // "a\n\tb\n" gives "a b", without a trailing space for the final newline.
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

// A connection-string value, quoted only when it holds characters that need it, so the
// usual string reads exactly "host=/var/run/BrimtaStats dbname=proxydb ...".
std::string ConnValue(std::string_view value) {
  // An empty value needs quotes too: libpq skips blanks after the equal sign and would take the
  // next "name=value" word as the value.
  bool plain = !value.empty();
  for (char c : value) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') plain = false;
  }
  if (plain) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    // Inside quotes libpq reads a backslash as an escape, so it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string ConnectionString() {
  return fmt::format("host={} dbname={} user={} sslmode=disable", ConnValue(paths::PostgresSocketDir()),
                     ConnValue(kDatabase), ConnValue(kUser));
}

void LogNotice(void*, const char* message) {
  log::Debug().Str("notice", OneLine(message ? message : "")).Msg("PostgreSQL notice");
}

// Accepts "public.hits" and refuses "", "1hits" and "hits;x". An accepted name goes into the SQL
// unquoted, so PostgreSQL folds its capitals to lower case.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string_view PgResult::text(int row, int column) const {
  const char* value = PQgetvalue(res_.get(), row, column);
  return std::string_view(value, static_cast<size_t>(PQgetlength(res_.get(), row, column)));
}

Result<std::string> PgResult::RequiredText(int row, int column, std::string_view name) const {
  // text() gives "" for NULL as well as for an empty string, so NULL has to be tested first.
  if (isNull(row, column)) {
    return Error{
        fmt::format("Scan error on column index {}, name \"{}\": converting NULL to string is unsupported",
                    column, name)};
  }
  return std::string(text(row, column));
}

Result<PgResult> PgConnection::Query(std::string_view sql, const std::vector<std::string>& params) const {
  if (!conn_) return Error{"connection is closed"};
  std::vector<const char*> values;
  values.reserve(params.size());
  // These pointers refer to the strings in params, which stay alive because PQexecParams returns
  // only when the answer is complete.
  for (const auto& p : params) values.push_back(p.c_str());
  std::string statement(sql);
  PgResult result;
  // Null types let the server infer them, null lengths and formats mean zero-terminated text, and
  // the final 0 asks for text results. This call accepts a single statement only.
  result.res_.reset(PQexecParams(conn_.get(), statement.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
  // libpq may return no result at all, for instance when memory runs out; that counts as a fatal
  // error, and its reason then comes from the connection.
  ExecStatusType status = result.res_ ? PQresultStatus(result.res_.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* primary =
      result.res_ ? PQresultErrorField(result.res_.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return Error{OneLine(primary ? primary : PQerrorMessage(conn_.get()))};
}

Status PgConnection::Exec(std::string_view sql, const std::vector<std::string>& params) const {
  auto result = Query(sql, params);
  if (!result) return result.error();
  return {};
}

Result<PgConnection> PostGreSQLConnect() {
  PgConnection conn;
  conn.conn_.reset(PQconnectdb(ConnectionString().c_str()));
  if (!conn.conn_) return Error{"Error pinging database: out of memory"};
  PQsetNoticeProcessor(conn.conn_.get(), LogNotice, nullptr);
  if (PQstatus(conn.conn_.get()) != CONNECTION_OK) {
    return Error{fmt::format("Error pinging database: {}", OneLine(PQerrorMessage(conn.conn_.get())))};
  }
  // The ping: one round trip with an empty query.
  std::unique_ptr<PGresult, void (*)(PGresult*)> ping(PQexec(conn.conn_.get(), ""), PQclear);
  // PGRES_EMPTY_QUERY is the success status of an empty query; PGRES_COMMAND_OK would never arrive
  // here.
  if (!ping || PQresultStatus(ping.get()) != PGRES_EMPTY_QUERY) {
    return Error{fmt::format("Error pinging database: {}", OneLine(PQerrorMessage(conn.conn_.get())))};
  }
  return conn;
}

void PostGreSQLClose(PgConnection& conn) { conn.Close(); }

Status PostGreSQLExec(std::string_view statement) {
  auto conn = PostGreSQLConnect();
  if (!conn) return conn.error();
  return conn->Exec(statement);
}

Result<int64_t> PostGreSQLCountOfRows(std::string_view table) {
  // A table name cannot be a bound parameter; accept only a plain (schema.)name.
  if (!IsIdentifier(table)) return Error{fmt::format("invalid table name \"{}\"", table)};
  auto conn = PostGreSQLConnect();
  if (!conn) return conn.error();
  auto result = conn->Query(fmt::format("SELECT COUNT(*) as tcount FROM {}", table));
  if (!result) return result.error();
  if (result->rows() != 1 || result->columns() < 1) return Error{"no row count in the answer"};
  std::string_view text = result->text(0, 0);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The digits must fill the whole text; an empty text fails as well, since from_chars finds no
  // number in it.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error{fmt::format("invalid row count {}", text)};
  }
  return count;
}

}  // namespace dz::pg
