// The file layout of "sorv.sqlite" and its migrations, checked from outside with the sqlite3
// shell on real files: a new file, a second open, and old layouts built from SQL scripts.
#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/schema.h"
#include "support/sqlite_shell.h"
#include "unit/store/store_fixture.h"

using sorv_lib::fmt_app_error;
using sorv_test::sqlite3_shell;

namespace {

// Every column of every table: table|cid|name|type|notnull|default|pk.
constexpr const char* kColumnsQuery = R"sql(
SELECT m.name, p.cid, p.name, p.type, p."notnull", COALESCE(p.dflt_value, '-'), p.pk
  FROM sqlite_schema m, pragma_table_info(m.name) p
 WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'
 ORDER BY m.name, p.cid;)sql";

// The same without the column positions, which differ in files that gained columns late.
constexpr const char* kColumnsByNameQuery = R"sql(
SELECT m.name, p.name, p.type, p."notnull", COALESCE(p.dflt_value, '-'), p.pk
  FROM sqlite_schema m, pragma_table_info(m.name) p
 WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'
 ORDER BY m.name, p.name;)sql";

// Every index: name|table|unique|key columns (DESC marked).
constexpr const char* kIndexesQuery = R"sql(
SELECT m.name, m.tbl_name, il."unique",
       (SELECT group_concat(c, ',') FROM (
          SELECT ix.name || CASE ix.desc WHEN 1 THEN ' DESC' ELSE '' END AS c
            FROM pragma_index_xinfo(m.name) ix WHERE ix.key = 1 ORDER BY ix.seqno))
  FROM sqlite_schema m JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name
 WHERE m.type = 'index'
 ORDER BY m.name;)sql";

// pk gives a column's position in the primary key, so values 2 and 3 mark composite keys. "-"
// comes from the COALESCE for "no default". The INTEGER PRIMARY KEY ids report notnull 0, and
// user_key may be null only in dictionary, snippets and transcriptions.
const char* const kExpectedColumns =
    "dictionary|0|id|INTEGER|0|-|1\n"
    "dictionary|1|term|TEXT|1|-|0\n"
    "dictionary|2|replacement|TEXT|1|-|0\n"
    "dictionary|3|created_at|INTEGER|1|-|0\n"
    "dictionary|4|user_key|TEXT|0|-|0\n"
    "note_tombstones|0|user_key|TEXT|1|-|1\n"
    "note_tombstones|1|slot|TEXT|1|-|2\n"
    "note_tombstones|2|deleted_at|INTEGER|1|0|0\n"
    "notes|0|user_key|TEXT|1|-|1\n"
    "notes|1|slot|TEXT|1|'default'|2\n"
    "notes|2|body|TEXT|1|''|0\n"
    "notes|3|base|TEXT|1|''|0\n"
    "notes|4|revision|INTEGER|1|0|0\n"
    "notes|5|updated_at|INTEGER|1|0|0\n"
    "snippets|0|id|INTEGER|0|-|1\n"
    "snippets|1|trigger|TEXT|1|-|0\n"
    "snippets|2|expansion|TEXT|1|-|0\n"
    "snippets|3|uses|INTEGER|1|0|0\n"
    "snippets|4|created_at|INTEGER|1|-|0\n"
    "snippets|5|updated_at|INTEGER|1|-|0\n"
    "snippets|6|user_key|TEXT|0|-|0\n"
    "take_receipts|0|take_id|TEXT|1|-|1\n"
    "take_receipts|1|row_id|INTEGER|1|-|0\n"
    "transcriptions|0|id|INTEGER|0|-|1\n"
    "transcriptions|1|timestamp|INTEGER|1|-|0\n"
    "transcriptions|2|raw_text|TEXT|1|-|0\n"
    "transcriptions|3|polished_text|TEXT|1|-|0\n"
    "transcriptions|4|language|TEXT|1|-|0\n"
    "transcriptions|5|app_context|TEXT|1|-|0\n"
    "transcriptions|6|duration_ms|INTEGER|1|-|0\n"
    "transcriptions|7|speech_ms|INTEGER|1|0|0\n"
    "transcriptions|8|word_count|INTEGER|1|-|0\n"
    "transcriptions|9|user_key|TEXT|0|-|0\n"
    "transcriptions|10|edited_text|TEXT|0|-|0\n"
    "transcriptions|11|edited_status|TEXT|0|-|0\n"
    "transcriptions|12|deleted_at|INTEGER|0|-|0\n"
    "vocab_tombstones|0|user_key|TEXT|1|-|1\n"
    "vocab_tombstones|1|kind|TEXT|1|-|2\n"
    "vocab_tombstones|2|key|TEXT|1|-|3\n"
    "vocab_tombstones|3|deleted_at|INTEGER|1|0|0\n";

// The unique flag is 1 for per-account term and trigger uniqueness. The sqlite_autoindex_ entries
// are the indexes SQLite creates for the composite and text primary keys. The totals index lists
// every column the statistics read, so a query can be answered from the index alone.
const char* const kExpectedIndexes =
    "idx_dictionary_user_term|dictionary|1|user_key,term\n"
    "idx_snippets_user_trigger|snippets|1|user_key,trigger\n"
    "idx_transcriptions_ts|transcriptions|0|timestamp DESC\n"
    "idx_transcriptions_user_totals|transcriptions|0|"
    "user_key,timestamp DESC,id,word_count,speech_ms,duration_ms\n"
    "idx_transcriptions_user_ts|transcriptions|0|user_key,timestamp DESC\n"
    "sqlite_autoindex_note_tombstones_1|note_tombstones|1|user_key,slot\n"
    "sqlite_autoindex_notes_1|notes|1|user_key,slot\n"
    "sqlite_autoindex_take_receipts_1|take_receipts|1|take_id\n"
    "sqlite_autoindex_vocab_tombstones_1|vocab_tombstones|1|user_key,kind,key\n";

// Records a non-zero exit without stopping the test, then returns the output anyway so the
// caller's comparison still shows what the shell printed.
std::string shell_ok(const std::filesystem::path& db, const std::string& sql) {
  auto r = sqlite3_shell(db, sql);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// Everything in the file: schema and rows.
std::string dump(const std::filesystem::path& db) {
  // schema_version rises with any schema change, so equal dumps also prove that no table was
  // rebuilt into an identical definition.
  return shell_ok(db, ".dump\nPRAGMA schema_version;");
}

// Fixtures are SQL scripts in the source tree, each building a file in an older layout.
std::filesystem::path fixture(const std::string& name) {
  return sorv_test::source_dir() / "tests" / "fixtures" / "store" / name;
}

// Each test gets its own temporary directory and fake clock, so every file starts absent unless a
// fixture builds it.
class SchemaTest : public ::testing::Test {
 protected:
  sorv_test::TempDir dir;
  std::shared_ptr<sorv_lib::platform::FakeClock> clock =
      std::make_shared<sorv_lib::platform::FakeClock>();
  // The file name open_history_store creates inside the directory it is given.
  std::filesystem::path db() const { return dir / "sorv.sqlite"; }

  // Runs the fixture script through the shell into db() before the store ever opens it, so the
  // store's first open has to migrate it.
  void build_fixture(const std::string& name) {
    auto r = sorv_test::sqlite3_shell_file(db(), fixture(name));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Records the error and returns nullptr, so callers can ASSERT_TRUE on the result.
  std::shared_ptr<sorv_lib::HistoryStore> open() {
    auto s = sorv_lib::open_history_store(dir.path(), clock);
    EXPECT_TRUE(s) << fmt_app_error(s.error());
    return s ? *s : nullptr;
  }
};

}  // namespace

// synchronous, foreign_keys and busy_timeout are connection settings, so they are read on the
// store's own connection. WAL mode is kept in the file and can be seen from the shell.
TEST_F(SchemaTest, NewFileGetsTheTablesIndexesAndPragmas) {
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sorv_lib::db::Connection& conn) {
    auto value = [&](const char* sql) { return conn.prepare(sql)->single_int64().value(); };
    EXPECT_EQ(value("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(value("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(value("PRAGMA busy_timeout"), 5000);
  });
  // Closes the store before the shell reads the file.
  store.reset();

  EXPECT_EQ(shell_ok(db(), kColumnsQuery), kExpectedColumns);
  EXPECT_EQ(shell_ok(db(), kIndexesQuery), kExpectedIndexes);
  EXPECT_EQ(shell_ok(db(), "PRAGMA journal_mode;"), "wal\n");
  // AUTOINCREMENT keeps SQLite from reusing the ids of deleted rows in these three tables.
  EXPECT_EQ(shell_ok(db(),
                     "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE "
                     "'%AUTOINCREMENT%' ORDER BY name;"),
            "dictionary\nsnippets\ntranscriptions\n");
  EXPECT_EQ(shell_ok(db(), "PRAGMA integrity_check;"), "ok\n");
}

// A snippet and a note are written so the dump has rows to compare. A reopen must leave both the
// schema and the data byte-identical.
TEST_F(SchemaTest, SecondOpenChangesNothing) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->set_user_key("a@example.com");
    ASSERT_TRUE(sorv_lib::insert_snippet_row(*store, "sig", "Regards"));
    ASSERT_TRUE(sorv_lib::save_note(*store, {"body", "", 1, "default"}));
  }
  const std::string before = dump(db());
  ASSERT_TRUE(open());
  EXPECT_EQ(dump(db()), before);
}

// One old layout: the fixture script to build, a shell query over the ids that must survive, and
// its expected output.
struct LegacyCase {
  const char* fixture;
  // Ids per table that must come through, as the shell prints them.
  const char* ids_query;
  const char* expected_ids;
};

// Runs the migration test once per LegacyCase listed below.
class LegacyFileTest : public SchemaTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyFileTest, MigratesKeepingIdsAndEndsLikeANewFile) {
  const LegacyCase& c = GetParam();
  build_fixture(c.fixture);
  ASSERT_TRUE(open());

  // The kept ids show the migration copied rows instead of renumbering them.
  EXPECT_EQ(shell_ok(db(), c.ids_query), c.expected_ids);
  EXPECT_EQ(shell_ok(db(), "PRAGMA integrity_check;"), "ok\n");

  // Same columns and indexes as a file created today.
  sorv_test::TempDir fresh_dir;
  ASSERT_TRUE(sorv_lib::open_history_store(fresh_dir.path(), clock));
  auto fresh = fresh_dir / "sorv.sqlite";
  // Columns are compared by name with a freshly created file, because columns added to an old file
  // sit at later positions.
  EXPECT_EQ(shell_ok(db(), kColumnsByNameQuery), shell_ok(fresh, kColumnsByNameQuery));
  EXPECT_EQ(shell_ok(db(), kIndexesQuery), kExpectedIndexes);

  // Nothing is rebuilt or added twice.
  const std::string after_first = dump(db());
  // Opening the migrated file again must find nothing left to do.
  ASSERT_TRUE(open());
  EXPECT_EQ(dump(db()), after_first);
}

// legacy_unscoped keeps NULL user keys, and the speech_ms column it gains reads 0.
// legacy_inline_unique keeps each row's account or NULL. legacy_notes_no_slot gives each note the
// slot "default" and keeps an earlier edit decision.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, LegacyFileTest,
    ::testing::Values(
        LegacyCase{"legacy_unscoped.sql",
                   "SELECT 't', id, quote(user_key), speech_ms FROM transcriptions ORDER BY id;"
                   "SELECT 's', id, trigger, quote(user_key) FROM snippets ORDER BY id;"
                   "SELECT 'd', id, term, quote(user_key) FROM dictionary ORDER BY id;",
                   "t|3|NULL|0\nt|7|NULL|0\nt|8|NULL|0\n"
                   "s|2|sig|NULL\ns|5|addr|NULL\n"
                   "d|4|kubernetes|NULL\n"},
        LegacyCase{"legacy_inline_unique.sql",
                   "SELECT 's', id, expansion, quote(user_key) FROM snippets ORDER BY id;"
                   "SELECT 'd', id, term, quote(user_key) FROM dictionary ORDER BY id;",
                   "s|10|Cheers, A|'a@example.com'\ns|12|Cheers, B|'b@example.com'\n"
                   "s|13|unclaimed one|NULL\ns|14|unclaimed two|NULL\n"
                   "d|20|postgres|'a@example.com'\nd|22|sqlite|NULL\n"},
        LegacyCase{"legacy_notes_no_slot.sql",
                   "SELECT user_key, slot, body, base, revision, updated_at FROM notes ORDER BY "
                   "user_key;"
                   "SELECT id, edited_status FROM transcriptions;",
                   "a@example.com|default|groceries: milk|groceries:|7|1660000000\n"
                   "b@example.com|default|||0|0\n"
                   "5|edited\n"}));

// After the rebuild, neither table keeps a table-level unique constraint. Per-account uniqueness
// comes from the (user_key, term) and (user_key, trigger) indexes instead.
TEST_F(SchemaTest, RebuiltTablesTakePerAccountUniqueness) {
  build_fixture("legacy_inline_unique.sql");
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sorv_lib::db::Connection& conn) {
    EXPECT_EQ(sorv_lib::table_has_unique(conn, "snippets"), false);
    EXPECT_EQ(sorv_lib::table_has_unique(conn, "dictionary"), false);
  });
  // The old table allowed a term once in the whole file; now once per account.
  store->set_user_key("b@example.com");
  // b can add "postgres" although a's row already has it; a second insert for b then fails.
  EXPECT_TRUE(sorv_lib::insert_dictionary_row(*store, "postgres", "Postgres"));
  auto again = sorv_lib::insert_dictionary_row(*store, "postgres", "Postgres");
  ASSERT_FALSE(again);
  EXPECT_NE(fmt_app_error(again.error()).find("UNIQUE constraint failed"), std::string::npos);
  // New ids continue after the kept ones.
  auto id = sorv_lib::insert_snippet_row(*store, "new", "text");
  ASSERT_TRUE(id);
  // 14 is the highest snippet id the fixture keeps, so the id counter survived the rebuild.
  EXPECT_GT(*id, 14);
}

// The fixture's snippets cannot satisfy the new per-account uniqueness, so the rebuild hits a
// UNIQUE failure.
TEST_F(SchemaTest, FailedRebuildRollsBackAndStopsTheOpen) {
  build_fixture("legacy_snippet_collision.sql");
  const std::string before =
      shell_ok(db(),
               "SELECT sql FROM sqlite_schema WHERE name = 'snippets'; SELECT * FROM "
               "snippets;");

  auto r = sorv_lib::open_history_store(dir.path(), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sorv_lib::AppError::Kind::Db);
  EXPECT_NE(fmt_app_error(r.error()).find("UNIQUE constraint failed"), std::string::npos)
      << fmt_app_error(r.error());

  // The table definition and its rows match what they were before the failed open.
  EXPECT_EQ(shell_ok(db(),
                     "SELECT sql FROM sqlite_schema WHERE name = 'snippets'; SELECT * "
                     "FROM snippets;"),
            before);
  // No copy table named snippets_new is left behind.
  EXPECT_EQ(shell_ok(db(), "SELECT count(*) FROM sqlite_schema WHERE name = 'snippets_new';"),
            "0\n");
  EXPECT_EQ(shell_ok(db(), "PRAGMA integrity_check;"), "ok\n");
}

// A missing table is a Db error, not a false answer, so callers cannot mistake it for "no unique
// constraint".
TEST_F(SchemaTest, ProbesReportMissingTablesAndColumns) {
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sorv_lib::db::Connection& conn) {
    auto missing = sorv_lib::table_has_unique(conn, "no_such_table");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), sorv_lib::AppError::Kind::Db);
    EXPECT_EQ(sorv_lib::notes_has_slot(conn), true);
  });
}

// The parent folders do not exist, so SQLite cannot create the file, and its message comes back
// after the "db: " prefix.
TEST_F(SchemaTest, UnopenableFileIsADatabaseError) {
  auto r = sorv_lib::open_history_store(dir / "missing" / "folder", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "db: unable to open database file");
}
