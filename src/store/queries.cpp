/*
 * Implements the account-scoped statements and their row records. A public operation copies the
 * active key from the HistoryStore, then hands a cached SQL text and its arguments to list_rows or
 * write_rows, which hold the connection mutex only while the statement runs. Rows are read back
 * through the map_*_row mappers, whose column order must match the SELECT texts. They go out as
 * ordered JSON, either through to_json or through serialize_history_entries, which writes the same
 * text by hand. A take is written once through a receipt table inside an immediate transaction,
 * and notes are upserted per account and slot.
 */
#include "store/queries.h"

#include <fmt/format.h>
#include <algorithm>
#include <iterator>

#include "ground/text.h"

namespace sorv_lib {

namespace {

using json = nlohmann::ordered_json;

// Rows of one second (two quick takes) are ordered by their insertion, newest first.
const std::string kHistoryPageSql = fmt::format(
    "SELECT {} FROM transcriptions WHERE user_key = ?3 AND deleted_at IS NULL \n"
    "                ORDER BY timestamp DESC, id DESC LIMIT ?1 OFFSET ?2",
    kHistoryColumns);
// The callers below pass arguments in the order of the parameter numbers: recent_history_page
// passes limit, offset and key for ?1, ?2 and ?3 of the page query, and save_note passes the slot
// last because it is ?6.
constexpr const char* kDictionaryRowsSql =
    "SELECT id, term, replacement, created_at FROM dictionary WHERE user_key = ?1 ORDER BY term "
    "ASC";
constexpr const char* kSnippetRowsSql =
    "SELECT id, trigger, expansion, uses, created_at, updated_at FROM snippets WHERE user_key = "
    "?1 ORDER BY uses DESC, updated_at DESC";
constexpr const char* kInsertDictionarySql =
    "INSERT INTO dictionary (term, replacement, created_at, user_key) VALUES (?1, ?2, ?3, ?4)";
// A new snippet starts with zero uses, and its created_at and updated_at both come from ?3.
constexpr const char* kInsertSnippetSql =
    "INSERT INTO snippets (trigger, expansion, uses, created_at, updated_at, user_key) VALUES "
    "(?1, ?2, 0, ?3, ?3, ?4)";
constexpr const char* kDeleteDictionarySql =
    "DELETE FROM dictionary WHERE id = ?1 AND user_key = ?2";
constexpr const char* kDeleteSnippetSql = "DELETE FROM snippets WHERE id = ?1 AND user_key = ?2";
// The status is written only while none is set, so this never replaces an "edited" recorded
// earlier.
constexpr const char* kSetEditedStatusSql =
    "UPDATE transcriptions SET edited_status = ?2 \n"
    "             WHERE id = ?1 AND user_key = ?3 AND deleted_at IS NULL AND edited_status IS NULL";
// Unlike the status-only update, this replaces any earlier edited text and status of a live row.
constexpr const char* kSetEditedTextSql =
    "UPDATE transcriptions SET edited_text = ?2, edited_status = ?3 \n"
    "             WHERE id = ?1 AND user_key = ?4 AND deleted_at IS NULL";
constexpr const char* kInsertHistorySql =
    "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, "
    "duration_ms, speech_ms, word_count, user_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// Maps a take id to the history row written for it.
constexpr const char* kTakeReceiptSql = "SELECT row_id FROM take_receipts WHERE take_id = ?1";
constexpr const char* kInsertTakeReceiptSql =
    "INSERT INTO take_receipts (take_id, row_id) VALUES (?1, ?2)";
constexpr const char* kForgetTakeReceiptSql = "DELETE FROM take_receipts WHERE take_id = ?1";
constexpr const char* kBumpSnippetUsesSql =
    "UPDATE snippets SET uses = uses + 1 WHERE id = ?1 AND user_key = ?2";
constexpr const char* kLoadNoteSql =
    "SELECT body, base, revision FROM notes WHERE user_key = ?1 AND slot = ?2";
// On a second save for the same (user_key, slot), the conflict clause overwrites body, base,
// revision and updated_at of the stored row.
constexpr const char* kSaveNoteSql =
    "INSERT INTO notes (user_key, slot, body, base, revision, updated_at) VALUES (?1, ?6, ?2, ?3, "
    "?4, ?5) ON CONFLICT(user_key, slot) DO UPDATE SET body = excluded.body, base = "
    "excluded.base, revision = excluded.revision, updated_at = excluded.updated_at";
constexpr const char* kDeleteUserNotesSql = "DELETE FROM notes WHERE user_key = ?1";

// The error the dictionary and snippet inserts return when no key is active.
AppError no_account() {
  return AppError::other("no signed-in account");
}

// An absent text becomes JSON null and not an empty string.
json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// The RowReader keeps a read error instead of returning one from each call, so a record is built
// first and replaced here by that error when one was kept.
template <typename T>
Result<T> checked(T value, const db::RowReader& r) {
  if (r.error()) return fail(*r.error());
  return value;
}

// Runs a prepared query with its parameters bound and maps every row; the first row that
// cannot be read ends it with that error.
template <typename Row, typename... Args>
Result<std::vector<Row>> list_rows(HistoryStore& store, std::string_view sql,
                                   Result<Row> (*map)(const db::Statement&), const Args&... args) {
  // The mutex is held across the whole step loop, so no other store operation can reset or reuse
  // this cached statement mid-iteration.
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<Row>> {
    auto st = conn.cached(sql);
    if (!st) return fail(st.error());
    st->bind_all(args...);
    std::vector<Row> rows;
    while (true) {
      auto more = st->step();
      if (!more) return fail(more.error());
      // A step that reports no row ends the loop; a query matching nothing gives an empty vector.
      if (!*more) return rows;
      auto row = map(*st);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  });
}

// What one write changed, taken from the connection right after the statement ran.
struct Written {
  int64_t changes = 0;  // rows changed
  int64_t last_id = 0;  // the connection's last inserted row id
};

// Runs an INSERT, UPDATE or DELETE; what it changed, read while the connection is held.
template <typename... Args>
Result<Written> write_rows(HistoryStore& store, std::string_view sql, const Args&... args) {
  // changes and last_insert_rowid belong to the connection and not the statement, so they are read
  // before the lock is released; another thread's write afterwards would replace them.
  return store.with_connection([&](db::Connection& conn) -> Result<Written> {
    auto st = conn.cached(sql);
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(args...).run(); !r) return fail(r.error());
    return Written{conn.changes(), conn.last_insert_rowid()};
  });
}

}  // namespace

// The eleven columns follow kHistoryColumns, and 9 and 10 may be NULL.
Result<Transcription> map_history_row(const db::Statement& row) {
  db::RowReader r(row);
  // A damaged row's bytes that are not UTF-8 are read with replacement characters: as they are,
  // no answer to the pages could carry them, and the whole history list would fail with them.
  auto text = [&](int column) { return utf8_lossy(r.text(column)); };
  auto optional_text = [&](int column) -> std::optional<std::string> {
    auto value = r.optional_text(column);
    if (value) return utf8_lossy(*value);
    return value;
  };
  // An unreadable column leaves a default value in its field; checked below then returns the kept
  // error instead of the record.
  Transcription t{r.int64(0), r.int64(1), text(2),    text(3),          text(4),          text(5),
                  r.int64(6), r.int64(7), r.int64(8), optional_text(9), optional_text(10)};
  return checked(std::move(t), r);
}

Result<DictEntry> map_dictionary_row(const db::Statement& row) {
  db::RowReader r(row);
  // Columns id, term, replacement, created_at, as kDictionaryRowsSql selects them.
  DictEntry d{r.int64(0), r.text(1), r.text(2), r.int64(3)};
  return checked(std::move(d), r);
}

Result<Snippet> map_snippet_row(const db::Statement& row) {
  db::RowReader r(row);
  Snippet s{r.int64(0), r.text(1), r.text(2), r.int64(3), r.int64(4), r.int64(5)};
  return checked(std::move(s), r);
}

Result<LocalNote> map_note_row(const db::Statement& row) {
  db::RowReader r(row);
  // The slot comes first in the row but last in LocalNote, so it is read before the record is
  // built.
  std::string slot = r.text(0);
  LocalNote n{r.text(1), r.text(2), r.int64(3), std::move(slot)};
  return checked(std::move(n), r);
}

// ordered_json keeps these keys in insertion order, and serialize_history_entries writes the same
// keys in the same order.
json to_json(const Transcription& t) {
  return json{{"id", t.id},
              {"timestamp", t.timestamp},
              {"raw_text", t.raw_text},
              {"polished_text", t.polished_text},
              {"language", t.language},
              {"app_context", t.app_context},
              {"duration_ms", t.duration_ms},
              {"speech_ms", t.speech_ms},
              {"word_count", t.word_count},
              {"edited_text", optional_text(t.edited_text)},
              {"edited_status", optional_text(t.edited_status)}};
}

json to_json(const DictEntry& d) {
  return json{
      {"id", d.id}, {"term", d.term}, {"replacement", d.replacement}, {"created_at", d.created_at}};
}

json to_json(const Snippet& s) {
  return json{{"id", s.id},     {"trigger", s.trigger},       {"expansion", s.expansion},
              {"uses", s.uses}, {"created_at", s.created_at}, {"updated_at", s.updated_at}};
}

json to_json(const LocalNote& n) {
  return json{{"body", n.body}, {"base", n.base}, {"revision", n.revision}, {"slot", n.slot}};
}

namespace {

// A JSON string as `json::dump` writes it (no ASCII escaping, a byte sequence that is not
// UTF-8 as U+FFFD). Plain printable ASCII, which most texts are, is copied as it is.
void append_json_text(std::string& out, const std::string& text) {
  // Any byte outside 0x20..0x7e, a quote or a backslash sends the text through the library's
  // dumper: say "hi" becomes "say \"hi\"", and "héllo" takes that path because its é bytes are
  // non-ASCII.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // An indent of -1 dumps compact, with ASCII escaping off and invalid UTF-8 replaced.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_json_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_text(out, *text);
  } else {
    out += "null";
  }
}

// Plain decimal, with a minus sign for negatives, as the library dumps integers.
void append_json_number(std::string& out, int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace

// Written field by field rather than through a JSON tree: the same text as `to_json` dumped
// with this indent, at a fraction of the cost for the 1000-row export.
std::string serialize_history_entries(const std::vector<Transcription>& entries, int indent) {
  // An empty list is "[]" in both the pretty and compact forms.
  if (entries.empty()) return "[]";
  const bool pretty = indent >= 0;
  // With indent 2, each object is preceded by "\n  " and each field by "\n    "; with a negative
  // indent both pads are empty and the colon has no space.
  const std::string row_pad = pretty ? "\n" + std::string(static_cast<size_t>(indent), ' ') : "";
  const std::string field_pad =
      pretty ? "\n" + std::string(static_cast<size_t>(indent) * 2, ' ') : "";
  const char* colon = pretty ? ": " : ":";
  std::string out = "[";
  out.reserve(entries.size() * 512);
  bool first_row = true;
  for (const auto& t : entries) {
    // The comma goes before the padding, so a pretty row starts "},\n  {".
    if (!first_row) out += ',';
    first_row = false;
    out += row_pad;
    out += '{';
    bool first_field = true;
    auto key = [&](const char* name) {
      if (!first_field) out += ',';
      first_field = false;
      out += field_pad;
      out += '"';
      out += name;
      out += '"';
      out += colon;
    };
    // Keys are written in the order of to_json, so one row with indent 2 gives "[\n  {\n
    // \"id\": 1,\n    \"timestamp\": ...\n  }\n]".
    key("id");
    append_json_number(out, t.id);
    key("timestamp");
    append_json_number(out, t.timestamp);
    key("raw_text");
    append_json_text(out, t.raw_text);
    key("polished_text");
    append_json_text(out, t.polished_text);
    key("language");
    append_json_text(out, t.language);
    key("app_context");
    append_json_text(out, t.app_context);
    key("duration_ms");
    append_json_number(out, t.duration_ms);
    key("speech_ms");
    append_json_number(out, t.speech_ms);
    key("word_count");
    append_json_number(out, t.word_count);
    key("edited_text");
    append_json_text(out, t.edited_text);
    key("edited_status");
    append_json_text(out, t.edited_status);
    // The closing brace sits on the row's own indentation, one level left of the fields.
    out += row_pad;
    out += '}';
  }
  // Pretty output ends with a newline before the closing bracket; compact output does not.
  if (pretty) out += '\n';
  out += ']';
  return out;
}

Result<std::vector<Transcription>> recent_history_page(HistoryStore& store, int64_t limit,
                                                       int64_t offset) {
  // Without an active key the page is empty and not an error.
  auto key = store.read_user_key();
  if (!key) return std::vector<Transcription>{};
  return list_rows(store, kHistoryPageSql, &map_history_row, limit, offset, *key);
}

Result<std::vector<DictEntry>> dictionary_rows(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return std::vector<DictEntry>{};
  return dictionary_rows(store, *key);
}

// These overloads take the key as given and never read the active one.
Result<std::vector<DictEntry>> dictionary_rows(HistoryStore& store, const std::string& key) {
  return list_rows(store, kDictionaryRowsSql, &map_dictionary_row, key);
}

Result<std::vector<Snippet>> snippet_rows(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return std::vector<Snippet>{};
  return snippet_rows(store, *key);
}

Result<std::vector<Snippet>> snippet_rows(HistoryStore& store, const std::string& key) {
  return list_rows(store, kSnippetRowsSql, &map_snippet_row, key);
}

Result<int64_t> insert_dictionary_row(HistoryStore& store, std::string_view term,
                                      std::string_view replacement) {
  auto key = store.read_user_key();
  if (!key) return fail(no_account());
  return insert_dictionary_row(store, *key, term, replacement);
}

Result<int64_t> insert_dictionary_row(HistoryStore& store, const std::string& key,
                                      std::string_view term, std::string_view replacement) {
  // Term and replacement are both trimmed, and created_at is the store clock's current second.
  auto written = write_rows(store, kInsertDictionarySql, trim_unicode(term),
                            trim_unicode(replacement), store.now_unix_seconds(), key);
  if (!written) return fail(written.error());
  return written->last_id;
}

Result<int64_t> insert_snippet_row(HistoryStore& store, std::string_view trigger,
                                   std::string_view expansion) {
  auto key = store.read_user_key();
  if (!key) return fail(no_account());
  return insert_snippet_row(store, *key, trigger, expansion);
}

Result<int64_t> insert_snippet_row(HistoryStore& store, const std::string& key,
                                   std::string_view trigger, std::string_view expansion) {
  // Only the trigger is trimmed; the expansion keeps its surrounding white space.
  auto written = write_rows(store, kInsertSnippetSql, trim_unicode(trigger), expansion,
                            store.now_unix_seconds(), key);
  if (!written) return fail(written.error());
  return written->last_id;
}

Result<bool> delete_dictionary_row(HistoryStore& store, int64_t id) {
  auto key = store.read_user_key();
  // Without an active key nothing is deleted, which reads as false.
  if (!key) return false;
  auto changed = write_rows(store, kDeleteDictionarySql, id, *key);
  if (!changed) return fail(changed.error());
  // Zero changes means no row had that id under this account, including rows that belong to
  // another account.
  return changed->changes != 0;
}

Result<bool> delete_snippet_row(HistoryStore& store, int64_t id) {
  auto key = store.read_user_key();
  if (!key) return false;
  auto changed = write_rows(store, kDeleteSnippetSql, id, *key);
  if (!changed) return fail(changed.error());
  return changed->changes != 0;
}

Result<void> set_edited_status(HistoryStore& store, int64_t id) {
  auto key = store.read_user_key();
  if (!key) return {};
  // The status is always the literal "unchanged"; kSetEditedStatusSql guards against replacing an
  // earlier one.
  auto changed = write_rows(store, kSetEditedStatusSql, id, "unchanged", *key);
  if (!changed) return fail(changed.error());
  return {};
}

Result<void> set_edited_text(HistoryStore& store, int64_t id, std::string_view edited_text,
                             std::string_view status) {
  auto key = store.read_user_key();
  if (!key) return {};
  auto changed = write_rows(store, kSetEditedTextSql, id, edited_text, status, *key);
  if (!changed) return fail(changed.error());
  return {};
}

Result<int64_t> insert_history_row(HistoryStore& store, const NewHistoryRow& row) {
  auto key = store.read_user_key();
  if (!key) return fail(AppError::other("no signed-in account for history write"));
  // Unlike the dictionary and snippet inserts, a missing key fails with its own history-specific
  // message.
  auto written = write_rows(store, kInsertHistorySql, row.timestamp, row.raw_text,
                            row.polished_text, row.language, row.app_context, row.duration_ms,
                            row.speech_ms, row.word_count, *key);
  if (!written) return fail(written.error());
  return written->last_id;
}

namespace {

// Reads only the first row; a take id that matches no row gives an empty optional.
Result<std::optional<int64_t>> receipt_in(db::Connection& conn, std::string_view take_id) {
  auto st = conn.cached(kTakeReceiptSql);
  if (!st) return fail(st.error());
  st->bind_all(take_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  auto id = st->int64(0);
  if (!id) return fail(id.error());
  return std::optional<int64_t>(*id);
}

}  // namespace

Result<TakeRow> insert_history_row_once(HistoryStore& store, const NewHistoryRow& row,
                                        std::string_view take_id,
                                        const std::optional<std::string>& account) {
  auto key = store.read_user_key();
  if (!key) return fail(AppError::other("no signed-in account for history write"));
  // The row is bound to the key read here: a take never lands in another account's history.
  if (key != account) return fail(AppError::other("another account is signed in"));
  return store.with_connection([&](db::Connection& conn) -> Result<TakeRow> {
    // BEGIN IMMEDIATE takes the write lock before the receipt lookup, so two writers cannot both
    // find no receipt and insert the take twice.
    if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    auto body = [&]() -> Result<TakeRow> {
      auto before = receipt_in(conn, take_id);
      if (!before) return fail(before.error());
      // A stored receipt returns its row with inserted false, and nothing is written.
      if (*before) return TakeRow{**before, false};
      auto insert = conn.cached(kInsertHistorySql);
      if (!insert) return fail(insert.error());
      if (auto r =
              insert
                  ->bind_all(row.timestamp, row.raw_text, row.polished_text, row.language,
                             row.app_context, row.duration_ms, row.speech_ms, row.word_count, *key)
                  .run();
          !r) {
        return fail(r.error());
      }
      // The id is read before the receipt insert, which would change the connection's last
      // inserted row id.
      const int64_t id = conn.last_insert_rowid();
      auto receipt = conn.cached(kInsertTakeReceiptSql);
      if (!receipt) return fail(receipt.error());
      if (auto r = receipt->bind_all(take_id, id).run(); !r) return fail(r.error());
      return TakeRow{id, true};
    };
    auto done = body();
    if (done) {
      // A failed COMMIT turns the successful body into that commit error.
      if (auto committed = conn.execute_batch("COMMIT"); !committed) done = fail(committed.error());
    }
    // Rollback runs only while a transaction is still open; its own result is dropped so that the
    // first error is returned.
    if (!done && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    return done;
  });
}

// The receipt lookup binds no user key, so it finds the take under any account.
Result<std::optional<int64_t>> take_receipt(HistoryStore& store, std::string_view take_id) {
  return store.with_connection([&](db::Connection& conn) { return receipt_in(conn, take_id); });
}

Result<void> forget_take_receipt(HistoryStore& store, std::string_view take_id) {
  // Deleting a receipt that does not exist still succeeds.
  auto gone = write_rows(store, kForgetTakeReceiptSql, take_id);
  if (!gone) return fail(gone.error());
  return {};
}

Result<void> bump_snippet_uses(HistoryStore& store, int64_t id) {
  auto key = store.read_user_key();
  if (!key) return {};
  auto changed = write_rows(store, kBumpSnippetUsesSql, id, *key);
  if (!changed) return fail(changed.error());
  return {};
}

Result<LocalNote> load_note(HistoryStore& store, std::string_view slot) {
  auto key = store.read_user_key();
  // Without a key, the empty note carries the default slot and not the requested one; with a key
  // and no stored row, it keeps the requested slot.
  if (!key) return LocalNote{"", "", 0, default_note_slot()};
  return store.with_connection([&](db::Connection& conn) -> Result<LocalNote> {
    auto st = conn.cached(kLoadNoteSql);
    if (!st) return fail(st.error());
    st->bind_all(*key, slot);
    auto row = st->step();
    if (!row) return fail(row.error());
    // Revision 0 and empty texts stand for a note that was never saved.
    LocalNote note{"", "", 0, std::string(slot)};
    if (!*row) return note;
    db::RowReader r(*st);
    note.body = r.text(0);
    note.base = r.text(1);
    note.revision = r.int64(2);
    return checked(std::move(note), r);
  });
}

Result<void> save_note(HistoryStore& store, const LocalNote& note) {
  auto key = store.read_user_key();
  if (!key) return {};
  // The arguments follow ?1 to ?6, which puts the slot last even though it is the second column.
  auto changed = write_rows(store, kSaveNoteSql, *key, note.body, note.base, note.revision,
                            store.now_unix_seconds(), note.slot);
  if (!changed) return fail(changed.error());
  return {};
}

Result<void> delete_user_notes(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return {};
  // Removes the notes of every slot of the account.
  auto changed = write_rows(store, kDeleteUserNotesSql, *key);
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace sorv_lib
