#include "store/schema.h"

#include <string>

#include "ground/text.h"

namespace sorv_lib {

namespace {

// Tables as a new file gets them. The history table starts with its first nine columns;
// the later ones come from the ALTER steps, so old and new files end up alike.
constexpr const char* kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    raw_text TEXT NOT NULL,
    polished_text TEXT NOT NULL,
    language TEXT NOT NULL,
    app_context TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    speech_ms INTEGER NOT NULL DEFAULT 0,
    word_count INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transcriptions_ts ON transcriptions(timestamp DESC);
CREATE TABLE IF NOT EXISTS snippets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trigger TEXT NOT NULL,
    expansion TEXT NOT NULL,
    uses INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    user_key TEXT
);
CREATE TABLE IF NOT EXISTS dictionary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    term TEXT NOT NULL,
    replacement TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    user_key TEXT
);
CREATE TABLE IF NOT EXISTS notes (
    user_key TEXT NOT NULL,
    slot TEXT NOT NULL DEFAULT 'default',
    body TEXT NOT NULL DEFAULT '',
    base TEXT NOT NULL DEFAULT '',
    revision INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (user_key, slot)
);
)sql";

constexpr const char* kAccountColumns[] = {
    "ALTER TABLE transcriptions ADD COLUMN user_key TEXT",
    "ALTER TABLE snippets ADD COLUMN user_key TEXT",
    "ALTER TABLE dictionary ADD COLUMN user_key TEXT",
};

// Old snippets and dictionary tables declared their uniqueness inline, without the account;
// the rebuilds move it into a separate per-account index and keep every row id.
constexpr const char* kSnippetsRebuild = R"sql(
CREATE TABLE snippets_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trigger TEXT NOT NULL,
    expansion TEXT NOT NULL,
    uses INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    user_key TEXT
);
INSERT INTO snippets_new (id, trigger, expansion, uses, created_at, updated_at, user_key)
    SELECT id, trigger, expansion, uses, created_at, updated_at, user_key FROM snippets;
DROP TABLE snippets;
ALTER TABLE snippets_new RENAME TO snippets;
CREATE UNIQUE INDEX idx_snippets_user_trigger ON snippets(user_key, trigger);
)sql";

constexpr const char* kDictionaryRebuild = R"sql(
CREATE TABLE dictionary_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    term TEXT NOT NULL,
    replacement TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    user_key TEXT
);
INSERT INTO dictionary_new (id, term, replacement, created_at, user_key)
    SELECT id, term, replacement, created_at, user_key FROM dictionary;
DROP TABLE dictionary;
ALTER TABLE dictionary_new RENAME TO dictionary;
CREATE UNIQUE INDEX idx_dictionary_user_term ON dictionary(user_key, term);
)sql";

// Old notes held one note per account; every old note becomes the account's default slot.
constexpr const char* kNotesRebuild = R"sql(
CREATE TABLE notes_new (
    user_key TEXT NOT NULL,
    slot TEXT NOT NULL DEFAULT 'default',
    body TEXT NOT NULL DEFAULT '',
    base TEXT NOT NULL DEFAULT '',
    revision INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (user_key, slot)
);
INSERT INTO notes_new (user_key, slot, body, base, revision, updated_at)
    SELECT user_key, 'default', body, base, revision, updated_at FROM notes;
DROP TABLE notes;
ALTER TABLE notes_new RENAME TO notes;
)sql";

constexpr const char* kIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_snippets_user_trigger ON snippets(user_key, trigger)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_dictionary_user_term ON dictionary(user_key, term)",
    "CREATE INDEX IF NOT EXISTS idx_transcriptions_user_ts ON transcriptions(user_key, timestamp "
    "DESC)",
};

constexpr const char* kLaterHistoryColumns[] = {
    "ALTER TABLE transcriptions ADD COLUMN speech_ms INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE transcriptions ADD COLUMN edited_text TEXT",
    "ALTER TABLE transcriptions ADD COLUMN edited_status TEXT",
    "ALTER TABLE transcriptions ADD COLUMN deleted_at INTEGER",
};

// Lets the statistics sum an account's figures from the index alone instead of visiting
// every row (with its texts). It starts like idx_transcriptions_user_ts and then holds the
// row id, so a scan in timestamp order sees ties in the same order through either index.
// Needs speech_ms, so it comes after the later columns.
constexpr const char* kTotalsIndex =
    "CREATE INDEX IF NOT EXISTS idx_transcriptions_user_totals ON transcriptions(user_key, "
    "timestamp DESC, id, word_count, speech_ms, duration_ms)";

// `key` is the term or trigger trimmed and lower-cased; `kind` is "dictionary" or "snippets".
constexpr const char* kTombstones = R"sql(
CREATE TABLE IF NOT EXISTS note_tombstones (
    user_key TEXT NOT NULL,
    slot TEXT NOT NULL,
    deleted_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (user_key, slot)
);
CREATE TABLE IF NOT EXISTS vocab_tombstones (
    user_key TEXT NOT NULL,
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    deleted_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (user_key, kind, key)
);
)sql";

// Which history row holds a kept take's text, so a take sent again after a crash is stored
// once. A receipt lives only while its take is kept on disk.
constexpr const char* kTakeReceipts = R"sql(
CREATE TABLE IF NOT EXISTS take_receipts (
    take_id TEXT NOT NULL PRIMARY KEY,
    row_id INTEGER NOT NULL
);
)sql";

Result<void> run_in_transaction(db::Connection& conn, const char* script) {
  auto r = conn.execute_batch("BEGIN IMMEDIATE");
  if (r) r = conn.execute_batch(script);
  if (r) r = conn.execute_batch("COMMIT");
  if (!r && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return r;
}

}  // namespace

Result<void> create_tombstone_tables(db::Connection& conn) {
  return conn.execute_batch(kTombstones);
}

Result<void> add_column(db::Connection& conn, const char* alter_sql) {
  auto r = conn.execute_batch(alter_sql);
  if (!r && fmt_app_error(r.error()).find("duplicate column") == std::string::npos) return r;
  return {};
}

Result<void> apply_connection_pragmas(db::Connection& conn) {
  for (const char* sql :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (auto r = conn.execute_batch(sql); !r) return r;
  }
  return {};
}

Result<bool> table_has_unique(db::Connection& conn, std::string_view table) {
  auto st = conn.cached("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return fail(st.error());
  st->bind(1, table);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("Query returned no rows"));
  auto sql = st->text(0);
  if (!sql) return fail(sql.error());
  return ascii_uppercase(*sql).find("UNIQUE") != std::string::npos;
}

Result<bool> notes_has_slot(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA table_info(notes)");
  if (!st) return fail(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto name = st->text(1);
    if (!name) return fail(name.error());
    if (*name == "slot") return true;
  }
}

Result<void> migrate_schema(db::Connection& conn) {
  if (auto r = conn.execute_batch(kSchemaScript); !r) return r;
  for (const char* sql : kAccountColumns) {
    if (auto r = add_column(conn, sql); !r) return r;
  }

  auto snippets_unique = table_has_unique(conn, "snippets");
  if (!snippets_unique) return fail(snippets_unique.error());
  if (*snippets_unique) {
    if (auto r = run_in_transaction(conn, kSnippetsRebuild); !r) return r;
  }
  auto dictionary_unique = table_has_unique(conn, "dictionary");
  if (!dictionary_unique) return fail(dictionary_unique.error());
  if (*dictionary_unique) {
    if (auto r = run_in_transaction(conn, kDictionaryRebuild); !r) return r;
  }
  auto has_slot = notes_has_slot(conn);
  if (!has_slot) return fail(has_slot.error());
  if (!*has_slot) {
    if (auto r = run_in_transaction(conn, kNotesRebuild); !r) return r;
  }

  for (const char* sql : kIndexes) {
    if (auto r = conn.execute_batch(sql); !r) return r;
  }
  for (const char* sql : kLaterHistoryColumns) {
    if (auto r = add_column(conn, sql); !r) return r;
  }
  if (auto r = conn.execute_batch(kTotalsIndex); !r) return r;
  if (auto r = conn.execute_batch(kTakeReceipts); !r) return r;
  return create_tombstone_tables(conn);
}

}  // namespace sorv_lib
