/*
 * Gives tests a PostgreSQL server by running a shell script and taking the socket directory from
 * its output. An empty ownDir_ marks a server borrowed through the environment, which Stop, Resume
 * and the destructor leave alone. LinkPostgres has to run before SharedTablesLock::Take, whose
 * connection goes through the linked directory.
 */
#include "pgtest.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace dz::testing {
namespace {

namespace fs = std::filesystem;

// Any fixed number shared by every test that takes the lock.
constexpr const char* kSharedTablesLockKey = "742170001";

// Drops the exit status, so callers judge by the text; a failed popen gives an empty string.
std::string RunCapture(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace

std::string PgServerScript() {
  return (fs::path(__FILE__).parent_path() / "../scripts/pg-test-server.sh").lexically_normal().string();
}

PostgresServer::PostgresServer(Kind kind) {
  if (const char* dir = std::getenv("DIZIDODUROZAVA_TEST_PGSOCKDIR"); kind == Kind::Shared && dir && *dir) {
    socketDir_ = dir;
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "dzpg.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  ownDir_ = tmpl;
  socketDir_ = RunCapture(PgServerScript() + " start " + ownDir_);
}

PostgresServer::~PostgresServer() {
  if (ownDir_.empty()) return;
  Stop();
  std::error_code ec;
  fs::remove_all(ownDir_, ec);
}

void PostgresServer::Stop() {
  if (!ownDir_.empty()) RunCapture(PgServerScript() + " stop " + ownDir_);
}

bool PostgresServer::Resume() {
  // Printing the same directory as before counts as success, so links made earlier stay valid.
  return !ownDir_.empty() && RunCapture(PgServerScript() + " resume " + ownDir_) == socketDir_;
}

void LinkPostgres(const PrivateRoot& root, const PostgresServer& server) {
  fs::create_directories(root.at("/var/run"));
  fs::create_directory_symlink(server.socketDir(), root.at("/var/run/BrimtaStats"));
}

std::optional<SharedTablesLock> SharedTablesLock::Take() {
  auto conn = pg::PostGreSQLConnect();
  if (!conn) return std::nullopt;
  // Waits while another session holds the lock. The lock lives as long as its session, so the
  // connection moves into the returned object.
  if (!conn->Exec("SELECT pg_advisory_lock($1::bigint)", {kSharedTablesLockKey})) return std::nullopt;
  return SharedTablesLock(std::move(*conn));
}

}  // namespace dz::testing
