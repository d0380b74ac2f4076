// The store's own statements over history, dictionary, snippets and notes, and the records
// they return. Every operation reads the active user key first and binds it; without a key
// reads are empty, updates and deletes do nothing, and inserts fail with
// "no signed-in account". Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ground/error.h"
#include "store/db.h"
#include "store/history_store.h"

namespace sorv_lib {

// One history row as the pages, the exports and the MCP tools see it.
struct Transcription {
  int64_t id = 0;
  int64_t timestamp = 0;  // Unix seconds
  std::string raw_text;
  std::string polished_text;
  std::string language;
  std::string app_context;
  int64_t duration_ms = 0;
  int64_t speech_ms = 0;
  int64_t word_count = 0;
  std::optional<std::string> edited_text;
  std::optional<std::string> edited_status;  // "edited" or "unchanged" once decided
  bool operator==(const Transcription&) const = default;
};

struct DictEntry {
  int64_t id = 0;
  std::string term;
  std::string replacement;
  int64_t created_at = 0;
  bool operator==(const DictEntry&) const = default;
};

struct Snippet {
  int64_t id = 0;
  std::string trigger;
  std::string expansion;
  int64_t uses = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Snippet&) const = default;
};

struct LocalNote {
  std::string body;
  std::string base;
  int64_t revision = 0;
  std::string slot;
  bool operator==(const LocalNote&) const = default;
};

// The slot of a note request that names none.
inline std::string default_note_slot() {
  return "default";
}

// The history columns, in the order of Transcription (shared with the MCP searches).
inline constexpr const char* kHistoryColumns =
    "id, timestamp, raw_text, polished_text, language, app_context, duration_ms, speech_ms, "
    "word_count, edited_text, edited_status";

// Row mappers for statements that select the columns in the orders named.
Result<Transcription> map_history_row(const db::Statement& row);  // kHistoryColumns
Result<DictEntry> map_dictionary_row(
    const db::Statement& row);                              // id, term, replacement, created_at
Result<Snippet> map_snippet_row(const db::Statement& row);  // id, trigger, expansion, uses, ...
Result<LocalNote> map_note_row(const db::Statement& row);   // slot, body, base, revision

// JSON objects with the keys in field order (absent texts as null).
nlohmann::ordered_json to_json(const Transcription& t);
nlohmann::ordered_json to_json(const DictEntry& d);
nlohmann::ordered_json to_json(const Snippet& s);
nlohmann::ordered_json to_json(const LocalNote& n);
// A JSON array of history rows: pretty with `indent` spaces, compact when indent < 0.
std::string serialize_history_entries(const std::vector<Transcription>& entries, int indent = 2);

// Live (not soft-deleted) rows of the account, newest first.
Result<std::vector<Transcription>> recent_history_page(HistoryStore& store, int64_t limit,
                                                       int64_t offset);
Result<std::vector<DictEntry>> dictionary_rows(HistoryStore& store);  // by term, byte-wise
Result<std::vector<Snippet>> snippet_rows(HistoryStore& store);  // most used, then latest first
// Both texts trimmed; the new row's id.
Result<int64_t> insert_dictionary_row(HistoryStore& store, std::string_view term,
                                      std::string_view replacement);
// The trigger trimmed, the expansion as given; the new row's id.
Result<int64_t> insert_snippet_row(HistoryStore& store, std::string_view trigger,
                                   std::string_view expansion);
// The same four, for the rows of the account `key` whichever account is active now (a sync
// that read one account's rows and lists must not write into the next account's).
Result<std::vector<DictEntry>> dictionary_rows(HistoryStore& store, const std::string& key);
Result<std::vector<Snippet>> snippet_rows(HistoryStore& store, const std::string& key);
Result<int64_t> insert_dictionary_row(HistoryStore& store, const std::string& key,
                                      std::string_view term, std::string_view replacement);
Result<int64_t> insert_snippet_row(HistoryStore& store, const std::string& key,
                                   std::string_view trigger, std::string_view expansion);
// Whether a row of the account was deleted.
Result<bool> delete_dictionary_row(HistoryStore& store, int64_t id);
Result<bool> delete_snippet_row(HistoryStore& store, int64_t id);
// Marks a live row "unchanged" unless a status was recorded before.
Result<void> set_edited_status(HistoryStore& store, int64_t id);
Result<void> set_edited_text(HistoryStore& store, int64_t id, std::string_view edited_text,
                             std::string_view status);
// A dictation as the take writes it; the row gets the active user key.
struct NewHistoryRow {
  int64_t timestamp = 0;  // Unix seconds
  std::string raw_text;
  std::string polished_text;
  std::string language;
  std::optional<std::string> app_context;  // NULL when absent
  int64_t duration_ms = 0;
  int64_t speech_ms = 0;
  int64_t word_count = 0;
};
// The new row's id; without an active key Other "no signed-in account for history write".
Result<int64_t> insert_history_row(HistoryStore& store, const NewHistoryRow& row);
// A kept take's row (see insert_history_row_once).
struct TakeRow {
  int64_t row_id = 0;
  bool inserted = false;  // false: the take was stored before, row_id is that row
};
// Writes the take's row unless one was written for `take_id` before; the row and its receipt
// in one transaction, so a take sent again after a crash is stored once. The row belongs to
// `account`, the key the take was spoken under: without an active key Other "no signed-in
// account for history write", with another active key Other "another account is signed in".
Result<TakeRow> insert_history_row_once(HistoryStore& store, const NewHistoryRow& row,
                                        std::string_view take_id,
                                        const std::optional<std::string>& account);
// The row written for the take, if any.
Result<std::optional<int64_t>> take_receipt(HistoryStore& store, std::string_view take_id);
// Drops the take's receipt once the take is no longer kept.
Result<void> forget_take_receipt(HistoryStore& store, std::string_view take_id);
// One more use of the account's snippet; nothing without an active key.
Result<void> bump_snippet_uses(HistoryStore& store, int64_t id);
// The account's note of `slot`; an empty note with that slot when none is stored.
Result<LocalNote> load_note(HistoryStore& store, std::string_view slot);
// Upserts the note by (account, slot), stamped with now.
Result<void> save_note(HistoryStore& store, const LocalNote& note);
Result<void> delete_user_notes(HistoryStore& store);

}  // namespace sorv_lib
