#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace dz::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = SqliteDb::Open(File());
    ASSERT_TRUE(db.ok()) << db.error().text;
    db_.emplace(std::move(db).value());
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, v TEXT UNIQUE)").ok());
  }

  std::string File() const { return root_.path() + "/test.db"; }

  std::vector<std::string> Values() {
    auto stmt = SqliteStatement::Prepare(*db_, "SELECT v FROM t ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    std::vector<std::string> values;
    while (*stmt->Step()) values.push_back(stmt->Text(0).value_or("<NULL>"));
    return values;
  }

  testing::PrivateRoot root_;
  std::optional<SqliteDb> db_;
};

TEST_F(SqliteTest, BoundValuesComeBackByteForByte) {
  const std::string buffer = "cut-here|rest of the buffer";
  const std::string withNul("a\0b", 3);
  auto insert = SqliteStatement::Prepare(*db_, "INSERT INTO t (n, v) VALUES (?, ?)");
  ASSERT_TRUE(insert.ok());
  // One statement bound again after each step, as bulk imports reuse it.
  const std::pair<int64_t, std::string_view> rows[] = {
      {std::numeric_limits<int64_t>::min(), std::string_view(buffer).substr(0, 8)},
      {std::numeric_limits<int64_t>::max(), withNul},
      {0, "'); DROP TABLE t; --"},
  };
  for (const auto& [n, v] : rows) {
    ASSERT_TRUE(insert->Bind({n, v}).ok());
    auto done = insert->Step();
    ASSERT_TRUE(done.ok()) << done.error().text;
  }
  EXPECT_EQ(Values(), (std::vector<std::string>{"cut-here", withNul, "'); DROP TABLE t; --"}));

  auto select = SqliteStatement::Prepare(*db_, "SELECT n FROM t ORDER BY id");
  ASSERT_TRUE(select.ok());
  for (const auto& [n, v] : rows) {
    ASSERT_TRUE(*select->Step());
    EXPECT_EQ(select->Int(0), n) << v;
  }
  EXPECT_FALSE(*select->Step());
}

TEST_F(SqliteTest, NullTextIsAbsentOrTheScanErrorNamingItsColumn) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (n, v) VALUES (1, NULL)").ok());
  auto stmt = SqliteStatement::Prepare(*db_, "SELECT n, v AS label FROM t");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Text(1), std::nullopt);
  auto required = stmt->RequiredText(1);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().text,
            "Scan error on column index 1, name \"label\": converting NULL to string is unsupported");
  EXPECT_EQ(stmt->RequiredText(0).value_or("<error>"), "1");
}

TEST_F(SqliteTest, FailuresCarrySqliteOwnText) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM missing", "no such table: missing"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"", "empty statement"},
      {"INSERT INTO t (v) VALUES ('x'), ('x')", "UNIQUE constraint failed: t.v"},
  };
  for (const auto& [sql, text] : cases) {
    Status s = db_->Exec(sql);
    ASSERT_FALSE(s.ok()) << sql;
    EXPECT_EQ(s.error().text, text) << sql;
  }
  EXPECT_TRUE(Values().empty()) << "a failed statement leaves nothing behind";
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    SqliteTransaction tx(*db_);
    ASSERT_TRUE(tx.Begin().ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (?)", {std::string_view("dropped")}).ok());
  }
  {
    SqliteTransaction tx(*db_);
    ASSERT_TRUE(tx.Begin().ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (?)", {std::string_view("kept")}).ok());
    ASSERT_TRUE(tx.Commit().ok());
  }
  EXPECT_EQ(Values(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(db_->Exec("BEGIN").ok()) << "no transaction left open";
  EXPECT_TRUE(db_->Exec("ROLLBACK").ok());
}

TEST_F(SqliteTest, ReadOnlyOpenCreatesNothingAndWritesNothing) {
  const std::string missing = root_.path() + "/missing.db";
  auto absent = SqliteDb::OpenReadOnly(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text, "unable to open database file");
  EXPECT_FALSE(fs::exists(missing));

  auto reader = SqliteDb::OpenReadOnly(File());
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  EXPECT_TRUE(reader->Exec("SELECT count(*) FROM t").ok());
  Status write = reader->Exec("INSERT INTO t (v) VALUES ('x')");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().text, "attempt to write a readonly database");
}

}  // namespace
}  // namespace dz::sqlite
