// The SQLite wrapper: statement reuse through the cache, bind and read errors, the busy
// timeout between two connections.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "store/db.h"
#include "support/test_support.h"

using sorv_lib::fmt_app_error;
using sorv_lib::db::Connection;

namespace {

// Each test gets a fresh temporary folder and a connection with a 1000 ms busy timeout; SetUp
// creates table t on that connection.
class DbTest : public ::testing::Test {
 protected:
  // Declared before conn so that the folder exists when open() runs during member initialisation.
  sorv_test::TempDir dir;
  Connection conn = open(1000);

  // Opens t.sqlite in the test's folder with the given busy timeout in milliseconds.
  Connection open(int busy_ms) {
    auto c = Connection::open(dir / "t.sqlite", busy_ms);
    EXPECT_TRUE(c) << fmt_app_error(c.error());
    return std::move(*c);
  }
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER)"));
  }
};

}  // namespace

// A statement from cached() is taken out of the cache while in use and goes back when its handle
// leaves scope. It comes back reset with its bindings cleared, so the second insert stores NULLs.
TEST_F(DbTest, CachedStatementsComeBackResetWithoutBindings) {
  const char* sql = "INSERT INTO t (v, n) VALUES (?1, ?2)";
  {
    auto st = conn.cached(sql);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all("first", 1).run());
  }
  // The first handle's scope has ended, so its statement is back in the cache.
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  {
    auto st = conn.cached(sql);
    ASSERT_TRUE(st);
    EXPECT_EQ(conn.cached_statement_count(), 0u);  // taken out while in use
    // A nested use of the same SQL gets its own statement.
    auto nested = conn.cached(sql);
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->raw(), st->raw());
    ASSERT_TRUE(st->run());  // nothing bound: both values NULL, not "first"/1
  }
  auto check = conn.prepare("SELECT count(*) FROM t WHERE v IS NULL AND n IS NULL");
  EXPECT_EQ(check->single_int64().value(), 1);
  // Two inserts ran, so the last rowid is 2.
  EXPECT_EQ(conn.last_insert_rowid(), 2);
}

// Reading NULL as text, text as an integer or a column past the end each give a db error that
// names the column or index.
TEST_F(DbTest, BindAndReadErrorsAreReported) {
  auto bad_bind = conn.prepare("SELECT ?1");
  ASSERT_TRUE(bad_bind);
  // Binding parameter 2 of a one-parameter query is not checked here; its error comes back from
  // the following step().
  bad_bind->bind(2, 5);  // no such parameter
  auto r = bad_bind->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "db: column index out of range");

  ASSERT_TRUE(conn.execute_batch("INSERT INTO t (v, n) VALUES (NULL, 'text')"));
  auto st = conn.prepare("SELECT v, n FROM t");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->optional_text(0).value(), std::nullopt);
  EXPECT_EQ(fmt_app_error(st->text(0).error()),
            "db: Invalid column type Null at index: 0, name: v");
  EXPECT_EQ(fmt_app_error(st->int64(1).error()),
            "db: Invalid column type Text at index: 1, name: n");
  EXPECT_EQ(fmt_app_error(st->int64(7).error()), "db: Invalid column index: 7");

  auto syntax = conn.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(fmt_app_error(syntax.error()), "db: near \"SELEC\": syntax error");
  // A query with no rows steps to false, while single_int64 turns no rows into an error.
  EXPECT_FALSE(conn.prepare("SELECT 1 FROM t WHERE 0")->step().value());
  EXPECT_EQ(fmt_app_error(conn.prepare("SELECT 1 FROM t WHERE 0")->single_int64().error()),
            "db: Query returned no rows");
}

// Texts with quotes and SQL, and one with an embedded NUL, are bound as values and read back byte
// for byte.
TEST_F(DbTest, TextsAreBoundAsValues) {
  const std::string tricky = "x'); DROP TABLE t; --\0tail";
  // The explicit length 3 keeps the NUL and the b.
  const std::string with_nul("a\0b", 3);
  auto ins = conn.prepare("INSERT INTO t (v) VALUES (?1), (?2)");
  ASSERT_TRUE(ins && ins->bind_all(tricky, with_nul).run());
  auto st = conn.prepare("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->text(0).value(), tricky);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(0).value(), with_nul);
}

// The first connection holds BEGIN IMMEDIATE. The second, with a 200 ms busy timeout, must wait
// about that long (150 ms allows for timer slack) and then fail with "database is locked".
TEST_F(DbTest, WriterWaitsForTheBusyTimeoutThenFails) {
  Connection other = open(200);
  ASSERT_TRUE(conn.execute_batch("BEGIN IMMEDIATE"));
  EXPECT_TRUE(conn.in_transaction());
  auto started = std::chrono::steady_clock::now();
  auto r = other.execute_batch("INSERT INTO t (v) VALUES ('late')");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "db: database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  ASSERT_TRUE(conn.execute_batch("COMMIT"));
  // Once the first connection commits, the second can write.
  EXPECT_TRUE(other.execute_batch("INSERT INTO t (v) VALUES ('now')"));
}

TEST_F(DbTest, ANewDatabaseAndItsCompanionFilesArePrivate) {
  // The engine would make them 0644 under the usual umask.
  const mode_t previous = ::umask(022);
  auto wal = Connection::open(dir / "new.sqlite", 1000);
  ::umask(previous);
  ASSERT_TRUE(wal);
  // WAL mode and a write make the engine create the -wal and -shm files, which are checked below.
  ASSERT_TRUE(wal->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT); "
                                 "INSERT INTO t VALUES ('x')"));
  for (const char* name : {"new.sqlite", "new.sqlite-wal", "new.sqlite-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(sorv_test::mode_of(dir / name), 0600u) << name;
  }
}
