// Notes sync: keeps the account's note slots here and on the backend in step. A sync of one
// slot is a three-way merge of the local text, the server's text and the server copy both
// last agreed on (the row's `base` at revision `revision`); the merged text goes back with the
// revision it was merged against, and a 409 answer (the server moved on) carries the server's
// copy for a second merge. The local write at the end only lands on the row the sync read: an
// edit saved meanwhile is merged in, never overwritten. A deleted slot keeps a tombstone until
// the backend has deleted it too and no full sync that may have listed it still runs, and no
// sync creates a slot that has a tombstone, so no sync brings it back.
//
// The coroutines run on the runtime; the store's lock is held only for each statement (or
// one short transaction), never across a request.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud.h"
#include "ground/error.h"
#include "store/queries.h"

namespace sorv_lib::cloud {

enum class NoteMergeOutcome { TookRemote, KeptLocal, CombinedAppends, KeptBoth };
// "took_remote", "kept_local", "combined_appends", "kept_both".
const char* outcome_name(NoteMergeOutcome outcome);

struct NoteMerge {
  std::string text;
  NoteMergeOutcome outcome;
  bool operator==(const NoteMerge&) const = default;
};

// The merge of `local` and `remote` against their common ancestor `base`. Pure.
NoteMerge merge_notes(std::string_view base, std::string_view local, std::string_view remote);
// `second` appended to `first` after a blank line, both trimmed; a blank `second` leaves
// `first` as it is, a blank `first` gives the trimmed `second`. Pure.
std::string join_note_texts(std::string_view first, std::string_view second);

struct RemoteNote {
  std::string body;
  std::int64_t revision = 0;
  bool operator==(const RemoteNote&) const = default;
};
// The server's copy of a slot; the error is the reader's message.
std::expected<RemoteNote, std::string> parse_remote_note(std::string_view body);
// The slots of the server's list, in its order.
std::expected<std::vector<std::string>, std::string> parse_remote_list(std::string_view body);

struct NoteSyncResult {
  LocalNote state;                          // as stored at the end of the sync
  std::optional<NoteMergeOutcome> outcome;  // of the first merge; none when none ran
};
nlohmann::ordered_json to_json(const NoteSyncResult& result);

// ---- local rows ----

// Every note of the active account, most recently updated first; empty without a key.
Result<std::vector<LocalNote>> load_all_notes(HistoryStore& store);
// The stored row of the slot; none when there is none or no account is active.
Result<std::optional<LocalNote>> find_note(HistoryStore& store, std::string_view slot);
// Writes `next` only when the row still is `expected` (none: there is no row yet, and the slot
// has no tombstone); false when
// it moved meanwhile. Nothing is written, and the answer is true, without an active account.
Result<bool> save_note_if_unchanged(HistoryStore& store, const std::optional<LocalNote>& expected,
                                    const LocalNote& next);
// Removes the slot's row and keeps a tombstone for it, in one transaction.
Result<void> delete_note_locally(HistoryStore& store, std::string_view slot);
// The slots deleted here that the backend has not confirmed deleting.
Result<std::vector<std::string>> note_tombstones(HistoryStore& store);
Result<void> forget_note_tombstone(HistoryStore& store, std::string_view slot);
// Every tombstone of the active account.
Result<void> forget_note_tombstones(HistoryStore& store);
// The clear command: every slot but "default" is deleted with a tombstone, and "default" gets
// an empty text with its base and revision kept (so the next sync empties it on the server
// too). The default note as stored.
Result<LocalNote> clear_notes(HistoryStore& store);

// ---- the commands ----

asio::awaitable<Result<NoteSyncResult>> sync_note_slot(std::shared_ptr<Cloud> cloud,
                                                       std::string slot);
asio::awaitable<Result<NoteSyncResult>> notes_sync(std::shared_ptr<Cloud> cloud);
asio::awaitable<Result<std::vector<NoteSyncResult>>> notes_sync_all(std::shared_ptr<Cloud> cloud);
asio::awaitable<Result<void>> notes_delete(std::shared_ptr<Cloud> cloud, std::string slot);

}  // namespace sorv_lib::cloud
