// The layout of "sorv.sqlite" and the steps that bring a file written by any earlier
// version up to it. The steps read the schema's state from the file itself (there is no
// version number) and are idempotent, so they run at every open.
#pragma once

#include <string_view>

#include "ground/error.h"
#include "store/db.h"

namespace sorv_lib {

// Busy timeout of the desktop's connection; the MCP mode uses its own.
inline constexpr int kDesktopBusyTimeoutMs = 5000;

// WAL journal, synchronous NORMAL, foreign keys on.
Result<void> apply_connection_pragmas(db::Connection& conn);
// Creates what is missing, adds the later columns and rebuilds the old table layouts.
Result<void> migrate_schema(db::Connection& conn);

// The tombstones of the account sync: note slots and dictionary or snippet keys deleted here,
// kept so that a sync does not bring them back. Created when missing; the MCP mode, which does
// not migrate, calls it too.
Result<void> create_tombstone_tables(db::Connection& conn);

// Runs an "ALTER TABLE ... ADD COLUMN" statement; a column that already exists (SQLite's
// "duplicate column name") is not an error.
Result<void> add_column(db::Connection& conn, const char* alter_sql);

// Whether the stored CREATE statement of `table` contains "UNIQUE" (any letter case).
// A table that does not exist is an error.
Result<bool> table_has_unique(db::Connection& conn, std::string_view table);
// Whether the notes table has a column named "slot".
Result<bool> notes_has_slot(db::Connection& conn);

}  // namespace sorv_lib
