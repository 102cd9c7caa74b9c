/*
 * Runs the PostgreSQL client code against a live server that the whole suite shares. Each fixture
 * test links its own private root to that server and works in one table named after the process
 * id, dropped both before and after the test body. The one test outside the fixture makes no such
 * link, so it covers the path where connecting fails. Calls hand back results that must pass ok()
 * before a value is read.
 */
#include "platform/postgresql.h"

#include <unistd.h>

#include <memory>

#include "pgtest.h"
#include "testutil.h"

namespace dz::sources {
using namespace dz::pg;
namespace {

using testing::PostgresServer;

class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which
    // therefore checks the socket directory again.
    ASSERT_FALSE(server_->socketDir().empty()) << "no PostgreSQL server: run scripts/test.sh, or check that "
                                               << testing::PgServerScript() << " start DIR works";
    // Must come before the first query, because the client looks for its socket under the private
    // root.
    testing::LinkPostgres(root_, *server_);
    table_ = "dz_test_" + std::to_string(getpid());
    // All tests in this process use the same table name, and a process id can recur, so a leftover
    // table is removed first.
    ASSERT_TRUE(PostGreSQLExec("DROP TABLE IF EXISTS " + table_).ok());
  }
  void TearDown() override {
    if (server_->socketDir().empty()) return;
    (void)PostGreSQLExec("DROP TABLE IF EXISTS " + table_);
  }

  static inline std::unique_ptr<PostgresServer> server_;
  testing::PrivateRoot root_;
  std::string table_;  // ours alone: other tests share the server
};

TEST(PostgresNoServer, ConnectFailsWithThePingMessage) {
  testing::PrivateRoot root;
  auto conn = PostGreSQLConnect();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().text.starts_with("Error pinging database: ")) << conn.error().text;
  // The message names the socket directory inside the private root, which shows that the client
  // did not reach for the host's own server.
  EXPECT_NE(conn.error().text.find(root.at("/var/run/BrimtaStats")), std::string::npos) << conn.error().text;
  EXPECT_EQ(conn.error().text.find('\n'), std::string::npos);
  EXPECT_FALSE(PostGreSQLExec("SELECT 1").ok());
  EXPECT_FALSE(PostGreSQLCountOfRows("ipset_categories").ok());
}

TEST_F(PostgresTest, ConnectsAsTheSystemRoleToItsDatabase) {
  auto conn = PostGreSQLConnect();
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto who = conn->Query("SELECT current_user, current_database()");
  ASSERT_TRUE(who.ok()) << who.error().text;
  EXPECT_EQ(who->text(0, 0), "BrimtaStats");
  EXPECT_EQ(who->text(0, 1), "proxydb");
  PostGreSQLClose(*conn);
  EXPECT_FALSE(conn->open());
  // A closed connection reports an error on use instead of crashing.
  EXPECT_FALSE(conn->Query("SELECT 1").ok());
}

TEST_F(PostgresTest, TheSystemTablesAreThere) {
  for (const char* table : {"ipset_auto", "ipset_categories", "ipset_whitelists"}) {
    auto count = PostGreSQLCountOfRows(table);
    EXPECT_TRUE(count.ok()) << table << ": " << count.error().text;
  }
}

TEST_F(PostgresTest, ExecAndCountAgainstTheServer) {
  ASSERT_TRUE(PostGreSQLExec("CREATE TABLE " + table_ + " (ipaddr text, category text)").ok());
  // The fallback of -1 keeps a failed count apart from an empty table's 0.
  EXPECT_EQ(PostGreSQLCountOfRows(table_).value_or(-1), 0);
  ASSERT_TRUE(PostGreSQLExec("INSERT INTO " + table_ + " VALUES ('192.0.2.1','a'),('192.0.2.2','b')").ok());
  EXPECT_EQ(PostGreSQLCountOfRows(table_).value_or(-1), 2);

  Status bad = PostGreSQLExec("SELEC nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("syntax error"), std::string::npos) << bad.error().text;
  auto missing = PostGreSQLCountOfRows("dz_no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("does not exist"), std::string::npos) << missing.error().text;
}

TEST_F(PostgresTest, CountRefusesATableNameThatIsNotAnIdentifier) {
  ASSERT_TRUE(PostGreSQLExec("CREATE TABLE " + table_ + " (a int)").ok());
  // Were this text pasted into the query, the table would be gone and the plain count below would
  // fail.
  auto count = PostGreSQLCountOfRows(table_ + "; DROP TABLE " + table_);
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(PostGreSQLCountOfRows(table_).ok()) << "the table is still there";
}

TEST_F(PostgresTest, BoundParametersKeepHostileValuesIntact) {
  ASSERT_TRUE(PostGreSQLExec("CREATE TABLE " + table_ + " (ipaddr text, category text)").ok());
  auto conn = PostGreSQLConnect();
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  // Holds a quote, a statement separator, a comment mark and a placeholder. It has to survive an
  // insert, a comparison and a read back unchanged.
  const std::string hostile = "x'); DROP TABLE " + table_ + "; --\"||$1";
  ASSERT_TRUE(conn->Exec("INSERT INTO " + table_ + " VALUES ($1, $2)", {"192.0.2.1", hostile}).ok());
  auto rows = conn->Query("SELECT ipaddr FROM " + table_ + " WHERE category=$1", {hostile});
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->rows(), 1);
  EXPECT_EQ(rows->text(0, 0), "192.0.2.1");
  // The literal NULL column checks that a null is reported through isNull.
  auto back = conn->Query("SELECT category, NULL FROM " + table_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->text(0, 0), hostile);
  EXPECT_TRUE(back->isNull(0, 1));
}

TEST_F(PostgresTest, NoticesStayOffStandardError) {
  ::testing::internal::CaptureStderr();
  // libpq prints notices to standard error unless a program installs its own handler, so the
  // capture would catch one.
  Status s = PostGreSQLExec("DO $$BEGIN RAISE NOTICE 'dz test notice'; END$$");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(err.find("dz test notice"), std::string::npos) << err;
}

}  // namespace
}  // namespace dz::sources
