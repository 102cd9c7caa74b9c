// PostgreSQL for the tests: the server scripts/test.sh started (DIZIDODUROZAVA_TEST_PGSOCKDIR)
// or a throw-away one of our own, the link that points a private root's socket directory
// at it, and a lock that serialises tests changing the shared system tables.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/postgresql.h"
#include "testutil.h"

namespace dz::testing {

// The script that starts a throw-away server, in the source tree.
std::string PgServerScript();

// The test script's server, or one started for the lifetime of the object.
class PostgresServer {
 public:
  enum class Kind { Shared, Own };
  // Shared: the test script's server when there is one. Own: always a server of this
  // object, which Stop and Resume may take down and bring back.
  explicit PostgresServer(Kind kind = Kind::Shared);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  // The socket directory; empty when no server could be started.
  const std::string& socketDir() const { return socketDir_; }
  // Own servers only: pg_ctl's fast shutdown, which ends every session at once; and a
  // start again with the same data and socket directory (false when it failed).
  void Stop();
  bool Resume();

 private:
  std::string ownDir_;
  std::string socketDir_;
};

// Points <root>/var/run/BrimtaStats at the server's socket directory.
void LinkPostgres(const PrivateRoot& root, const PostgresServer& server);

// Holds a session-level advisory lock over its own connection (root already linked), so
// tests of several processes that change ipset_categories, ipset_auto or
// ipset_whitelists run one after another. Released when destroyed.
class SharedTablesLock {
 public:
  // nullopt when the lock could not be taken.
  static std::optional<SharedTablesLock> Take();

 private:
  explicit SharedTablesLock(pg::PgConnection conn) : conn_(std::move(conn)) {}
  pg::PgConnection conn_;
};

}  // namespace dz::testing
