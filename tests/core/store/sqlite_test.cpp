/*
 * Tests the Connection, Transaction and statement-cache wrappers on a database file in a temp
 * folder. The tests cover rollback when a transaction is dropped, the parameter-count check, error
 * messages taken from SQLite, a statement held across cache churn, column typing, and a read-only
 * open that must not create the file.
 */
#include "core/store/sqlite.h"

#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"
#include "support/result.h"

namespace orvo::sqlite {
namespace {

class SqliteTest : public store_testing::TempDirTest {
 protected:
  // Opens or creates t.db in the test's folder, failing the test if the open fails.
  Connection open() {
    auto c = Connection::open(dir / "t.db", OpenMode::read_write_create);
    ORVO_EXPECT_OK(c);
    return std::move(*c);
  }
  // Returns the first column of count(*) over table t, stepping the cached statement once.
  std::int64_t count(Connection& c) {
    auto s = c.prepare_cached("SELECT count(*) FROM t");
    EXPECT_TRUE(s.has_value() && s->step().value_or(false));
    return s->column(0).integer;
  }
};

// A Transaction that leaves scope without commit rolls back, so the row with value 2 is lost;
// commit keeps the "three" row.
TEST_F(SqliteTest, TransactionsCommitOrRollBackWhenDropped) {
  Connection c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", {std::int64_t{2}}).has_value());
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  // Only the row inserted by the batch remains after the rollback.
  EXPECT_EQ(count(c), 1);
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", {std::string_view("three")}).has_value());
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(count(c), 2);
}

TEST_F(SqliteTest, StatementsAreCheckedAndReused) {
  Connection c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x)").has_value());
  // The parameter count is checked before anything runs: the statement needs 1 parameter and the
  // call passes 0.
  auto wrong = c.execute("INSERT INTO t VALUES (?1)", {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "wrong number of parameters for the statement: got 0, needed 1");
  auto bad = c.prepare_cached("SELECT nope FROM t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no such column: nope");

  // More distinct statements than the cache holds, each used twice; one kept out while
  // the same text is asked for again.
  auto held = c.prepare_cached("SELECT x FROM t WHERE x = ?1");
  ASSERT_TRUE(held.has_value());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (" + std::to_string(i) + ")").has_value());
    }
  }
  ASSERT_TRUE(held->bind({std::int64_t{7}}).has_value());
  ASSERT_TRUE(held->step().value());
  EXPECT_EQ(held->column(0).integer, 7);
  // The count is 40: 20 inserts in each of 2 rounds.
  EXPECT_EQ(count(c), 40);

  auto s = c.prepare_cached("SELECT x, 'text', NULL, 1.5, x'00' FROM t LIMIT 1");
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column(1).bytes, "text");
  EXPECT_EQ(s->column(2).type, StoredValue::Type::null);
  EXPECT_EQ(s->column(3).type, StoredValue::Type::real);
  EXPECT_EQ(s->column(4).type, StoredValue::Type::blob);
  EXPECT_EQ(s->column_text(1).value(), "text");
  // column_text refuses an integer column instead of converting it, and names the type, index and
  // column.
  auto not_text = s->column_text(0);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message(), "invalid column type Integer at index 0, name x");
}

// A read-only open of a missing file fails with SQLite's message and leaves no file behind.
TEST_F(SqliteTest, ReadOnlyOpenNeverCreates) {
  auto c = Connection::open(dir / "missing.db", OpenMode::read_only);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

}  // namespace
}  // namespace orvo::sqlite
