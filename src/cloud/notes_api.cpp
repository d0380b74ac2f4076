#include "cloud/notes_api.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cloud/backend.h"
#include "ground/json_reader.h"
#include "ground/json_text.h"
#include "ground/text.h"
#include "net/percent.h"

namespace sorv_lib::cloud {

namespace {

using namespace std::chrono_literals;

constexpr const char* kKeptSeparator = "--- kept from your other device ---";
// How often the final local write is merged again when the row keeps moving under it.
constexpr int kLocalWriteAttempts = 8;

// Runs `body(conn)` inside one transaction; rolled back when it fails.
template <typename F>
Result<void> in_transaction(db::Connection& conn, F&& body) {
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> done = body(conn);
  if (done) done = conn.execute_batch("COMMIT");
  if (!done && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return done;
}

Result<void> run(db::Connection& conn, std::string_view sql, const auto&... args) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  return st->bind_all(args...).run();
}

}  // namespace

const char* outcome_name(NoteMergeOutcome outcome) {
  switch (outcome) {
    case NoteMergeOutcome::TookRemote:
      return "took_remote";
    case NoteMergeOutcome::KeptLocal:
      return "kept_local";
    case NoteMergeOutcome::CombinedAppends:
      return "combined_appends";
    case NoteMergeOutcome::KeptBoth:
      return "kept_both";
  }
  return "";
}

std::string join_note_texts(std::string_view first, std::string_view second) {
  std::string added = trim_unicode(second);
  if (added.empty()) return std::string(first);
  std::string kept = trim_unicode(first);
  if (kept.empty()) return added;
  return kept + "\n\n" + added;
}

NoteMerge merge_notes(std::string_view base, std::string_view local, std::string_view remote) {
  if (local == base) return {std::string(remote), NoteMergeOutcome::TookRemote};
  if (remote == base) return {std::string(local), NoteMergeOutcome::KeptLocal};
  if (local == remote) return {std::string(local), NoteMergeOutcome::KeptLocal};
  if (local.starts_with(base) && remote.starts_with(base)) {
    std::string text(base);
    text = join_note_texts(text, remote.substr(base.size()));
    text = join_note_texts(text, local.substr(base.size()));
    return {std::move(text), NoteMergeOutcome::CombinedAppends};
  }
  // Both texts survive; with one of them empty there is nothing to keep apart.
  if (remote.empty()) return {std::string(local), NoteMergeOutcome::KeptBoth};
  if (local.empty()) return {std::string(remote), NoteMergeOutcome::KeptBoth};
  std::string text;
  text.reserve(remote.size() + local.size() + 40);
  text.append(remote).append("\n\n").append(kKeptSeparator).append("\n").append(local);
  return {std::move(text), NoteMergeOutcome::KeptBoth};
}

std::expected<RemoteNote, std::string> parse_remote_note(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "RemoteNote"));
  SORV_JSON_READ(text, json_reader::required_string(*obj, "body"));
  SORV_JSON_READ(revision, json_reader::required_i64(*obj, "revision"));
  return RemoteNote{std::move(text), revision};
}

std::expected<std::vector<std::string>, std::string> parse_remote_list(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "RemoteList"));
  SORV_JSON_READ(notes, json_reader::required_array(*obj, "notes"));
  std::vector<std::string> slots;
  for (const auto& entry : *notes) {
    SORV_JSON_READ(e, json_reader::object(entry, "RemoteListEntry"));
    SORV_JSON_READ(slot, json_reader::required_string(*e, "slot"));
    slots.push_back(std::move(slot));
  }
  return slots;
}

nlohmann::ordered_json to_json(const NoteSyncResult& result) {
  nlohmann::ordered_json out;
  out["state"] = sorv_lib::to_json(result.state);
  out["outcome"] = result.outcome ? nlohmann::ordered_json(outcome_name(*result.outcome))
                                  : nlohmann::ordered_json(nullptr);
  return out;
}

// ---- local rows ----

Result<std::vector<LocalNote>> load_all_notes(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return std::vector<LocalNote>{};
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<LocalNote>> {
    auto st = conn.cached(
        "SELECT slot, body, base, revision FROM notes WHERE user_key = ?1 ORDER BY updated_at "
        "DESC");
    if (!st) return fail(st.error());
    st->bind_all(*key);
    std::vector<LocalNote> notes;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto note = map_note_row(*st);
      if (!note) return fail(note.error());
      notes.push_back(std::move(*note));
    }
    return notes;
  });
}

namespace {

// The row of the account `key`, whichever account is active now.
Result<std::optional<LocalNote>> find_note_of(HistoryStore& store, const std::string& key,
                                              std::string_view slot) {
  return store.with_connection([&](db::Connection& conn) -> Result<std::optional<LocalNote>> {
    auto st = conn.cached(
        "SELECT slot, body, base, revision FROM notes WHERE user_key = ?1 AND slot = ?2");
    if (!st) return fail(st.error());
    st->bind_all(key, slot);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<LocalNote>();
    auto note = map_note_row(*st);
    if (!note) return fail(note.error());
    return std::optional<LocalNote>(std::move(*note));
  });
}

// save_note_if_unchanged on the row of the account `key`.
Result<bool> save_note_of(HistoryStore& store, const std::string& key,
                          const std::optional<LocalNote>& expected, const LocalNote& next) {
  const int64_t now = store.now_unix_seconds();
  return store.with_connection([&](db::Connection& conn) -> Result<bool> {
    Result<void> ran;
    if (expected) {
      ran = run(conn,
                "UPDATE notes SET body = ?1, base = ?2, revision = ?3, updated_at = ?4 WHERE "
                "user_key = ?5 AND slot = ?6 AND body = ?7 AND base = ?8 AND revision = ?9",
                next.body, next.base, next.revision, now, key, next.slot, expected->body,
                expected->base, expected->revision);
    } else {
      // A slot deleted here (its tombstone still kept) is not created again.
      ran = run(conn,
                "INSERT INTO notes (user_key, slot, body, base, revision, updated_at) SELECT ?1, "
                "?2, ?3, ?4, ?5, ?6 WHERE NOT EXISTS (SELECT 1 FROM note_tombstones WHERE "
                "user_key = ?1 AND slot = ?2) ON CONFLICT(user_key, slot) DO NOTHING",
                key, next.slot, next.body, next.base, next.revision, now);
    }
    if (!ran) return fail(ran.error());
    return conn.changes() == 1;
  });
}

}  // namespace

Result<std::optional<LocalNote>> find_note(HistoryStore& store, std::string_view slot) {
  auto key = store.read_user_key();
  if (!key) return std::optional<LocalNote>();
  return find_note_of(store, *key, slot);
}

Result<bool> save_note_if_unchanged(HistoryStore& store, const std::optional<LocalNote>& expected,
                                    const LocalNote& next) {
  auto key = store.read_user_key();
  if (!key) return true;
  return save_note_of(store, *key, expected, next);
}

Result<void> delete_note_locally(HistoryStore& store, std::string_view slot) {
  auto key = store.read_user_key();
  if (!key) return {};
  const int64_t now = store.now_unix_seconds();
  return store.with_connection([&](db::Connection& conn) {
    return in_transaction(conn, [&](db::Connection& c) -> Result<void> {
      if (auto kept = run(c,
                          "INSERT INTO note_tombstones (user_key, slot, deleted_at) VALUES (?1, "
                          "?2, ?3) ON CONFLICT(user_key, slot) DO UPDATE SET deleted_at = "
                          "excluded.deleted_at",
                          *key, slot, now);
          !kept) {
        return kept;
      }
      return run(c, "DELETE FROM notes WHERE user_key = ?1 AND slot = ?2", *key, slot);
    });
  });
}

Result<std::vector<std::string>> note_tombstones(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return std::vector<std::string>{};
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<std::string>> {
    auto st =
        conn.cached("SELECT slot FROM note_tombstones WHERE user_key = ?1 ORDER BY deleted_at");
    if (!st) return fail(st.error());
    st->bind_all(*key);
    std::vector<std::string> slots;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto slot = st->text(0);
      if (!slot) return fail(slot.error());
      slots.push_back(std::move(*slot));
    }
    return slots;
  });
}

Result<void> forget_note_tombstone(HistoryStore& store, std::string_view slot) {
  auto key = store.read_user_key();
  if (!key) return {};
  return store.with_connection([&](db::Connection& conn) {
    return run(conn, "DELETE FROM note_tombstones WHERE user_key = ?1 AND slot = ?2", *key, slot);
  });
}

Result<void> forget_note_tombstones(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return {};
  return store.with_connection([&](db::Connection& conn) {
    return run(conn, "DELETE FROM note_tombstones WHERE user_key = ?1", *key);
  });
}

Result<LocalNote> clear_notes(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return LocalNote{"", "", 0, default_note_slot()};
  const int64_t now = store.now_unix_seconds();
  auto cleared = store.with_connection([&](db::Connection& conn) {
    return in_transaction(conn, [&](db::Connection& c) -> Result<void> {
      if (auto kept = run(c,
                          "INSERT INTO note_tombstones (user_key, slot, deleted_at) SELECT "
                          "user_key, slot, ?2 FROM notes WHERE user_key = ?1 AND slot <> ?3 "
                          "ON CONFLICT(user_key, slot) DO UPDATE SET deleted_at = "
                          "excluded.deleted_at",
                          *key, now, default_note_slot());
          !kept) {
        return kept;
      }
      if (auto gone = run(c, "DELETE FROM notes WHERE user_key = ?1 AND slot <> ?2", *key,
                          default_note_slot());
          !gone) {
        return gone;
      }
      return run(c,
                 "INSERT INTO notes (user_key, slot, body, base, revision, updated_at) VALUES "
                 "(?1, ?2, '', '', 0, ?3) ON CONFLICT(user_key, slot) DO UPDATE SET body = '', "
                 "updated_at = excluded.updated_at",
                 *key, default_note_slot(), now);
    });
  });
  if (!cleared) return fail(cleared.error());
  return load_note(store, default_note_slot());
}

// ---- sync ----

namespace {

std::string slot_url(const std::string& base, std::string_view slot) {
  return fmt::format("{}/me/notes?slot={}", base, percent_encode(slot));
}

AppError undecodable(const std::string& message) {
  return AppError::http(fmt::format("error decoding response body: {}", message));
}

// The row the sync reads and the account it may act for: with an active account, only when
// it is the signed-in session's own (the notes would otherwise go to another account).
Result<void> check_account(const Cloud& cloud, HistoryStore& store) {
  if (store.read_user_key() && !cloud.session_user_key()) {
    return fail(AppError::other("not signed in"));
  }
  return {};
}

// Stores what the sync ended with on the row it read, of the account `key`. When the row moved
// meanwhile (an edit saved during the requests), the edit is merged into the synced text and
// the write is tried again on the row as it now is; a slot deleted meanwhile stays deleted.
Result<LocalNote> store_synced(HistoryStore& store, const std::string& key,
                               std::optional<LocalNote> expected, LocalNote intended) {
  for (int attempt = 0; attempt < kLocalWriteAttempts; ++attempt) {
    auto written = save_note_of(store, key, expected, intended);
    if (!written) return fail(written.error());
    if (*written) return intended;
    auto now = find_note_of(store, key, intended.slot);
    if (!now) return fail(now.error());
    if (!*now) return fail(AppError::other("the note was deleted while it synced"));
    const std::string started_from = expected ? expected->body : std::string();
    intended.body = merge_notes(started_from, (*now)->body, intended.body).text;
    if ((*now)->revision > intended.revision) {
      intended.base = (*now)->base;
      intended.revision = (*now)->revision;
    }
    expected = std::move(*now);
  }
  return fail(AppError::other("the note kept changing while it synced; try again"));
}

// Counts a running full sync for as long as it lives.
class FullSyncMark {
 public:
  explicit FullSyncMark(Cloud& cloud) : cloud_(cloud) {
    std::lock_guard lock(cloud_.note_syncs_mutex);
    ++cloud_.full_note_syncs;
  }
  ~FullSyncMark() {
    std::lock_guard lock(cloud_.note_syncs_mutex);
    --cloud_.full_note_syncs;
  }
  FullSyncMark(const FullSyncMark&) = delete;
  FullSyncMark& operator=(const FullSyncMark&) = delete;

 private:
  Cloud& cloud_;
};

// The backend confirmed the slot's delete: its tombstone goes unless a full sync other than
// `own` (0 or 1 of them) runs, which may have listed the slot before it was deleted. The next
// full sync asks the backend again and retires it then.
void retire_note_tombstone(Cloud& cloud, HistoryStore& store, const std::string& slot, int own) {
  std::lock_guard lock(cloud.note_syncs_mutex);
  if (cloud.full_note_syncs > own) return;
  (void)forget_note_tombstone(store, slot);
}

Result<RemoteNote> decode_note(const BackendAnswer& answer) {
  auto note = parse_remote_note(answer.text);
  if (!note) return fail(undecodable(note.error()));
  return std::move(*note);
}

// The server's copy of the slot.
asio::awaitable<Result<RemoteNote>> fetch_server_note(Runtime& runtime,
                                                      const SignedInBackend& backend,
                                                      std::string slot) {
  BackendRequest get;
  get.url = slot_url(backend.base, slot);
  get.token = backend.token;
  get.timeout = 15s;
  auto answer = co_await call_backend_async(runtime, get);
  if (!answer) co_return fail(answer.error());
  if (!answer->success()) {
    co_return fail(AppError::other(fmt::format("notes unavailable ({})", answer->status)));
  }
  co_return decode_note(*answer);
}

// Sends the merged text back, once more (merged again) after a 409; the note as stored.
asio::awaitable<Result<LocalNote>> save_merged_note(Runtime& runtime,
                                                    const SignedInBackend& backend,
                                                    LocalNote working) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    BackendRequest put;
    put.method = "PUT";
    put.url = slot_url(backend.base, working.slot);
    put.token = backend.token;
    put.timeout = 15s;
    put.json_body = json_text(nlohmann::ordered_json{
        {"body", working.body}, {"base_revision", working.revision}, {"slot", working.slot}});
    auto saved = co_await call_backend_async(runtime, std::move(put));
    if (!saved) co_return fail(saved.error());
    if (saved->status == 409) {
      auto current = decode_note(*saved);
      if (!current) co_return fail(current.error());
      working.body = merge_notes(working.base, working.body, current->body).text;
      working.base = current->body;
      working.revision = current->revision;
      continue;
    }
    if (saved->success()) {
      auto stored = decode_note(*saved);
      if (!stored) co_return fail(stored.error());
      working.body = stored->body;
      working.base = stored->body;
      working.revision = stored->revision;
      break;
    }
    co_return fail(AppError::other(fmt::format("note not saved ({})", saved->status)));
  }
  co_return working;
}

AppError not_signed_in() {
  return AppError::other("not signed in");
}

// The backend of the account `key`, or of the session when no account is active.
asio::awaitable<Result<SignedInBackend>> backend_of(std::shared_ptr<Cloud> cloud,
                                                    std::optional<std::string> key) {
  if (!key) co_return co_await cloud->signed_in_backend();
  auto target = cloud->backend_for(*key);
  co_return co_await std::move(target);
}

// One slot's sync for the account `key` whose rows it reads and writes; none: no account is
// active, and the empty "default" note is synced without a local row. Should the session
// change accounts during the requests, the synced text goes to the row of the account it
// belongs to and the pages, which show another account now, get "not signed in".
asio::awaitable<Result<NoteSyncResult>> sync_slot_of(std::shared_ptr<Cloud> cloud,
                                                     std::optional<std::string> key,
                                                     std::string slot) {
  auto store = cloud->services().store;
  if (!store) co_return fail(AppError::db("the local database is not open"));
  if (store->read_user_key() != key) co_return fail(not_signed_in());
  if (auto account = check_account(*cloud, *store); !account) co_return fail(account.error());

  // The local row (none: an empty note of the slot, or of "default" without an account).
  std::optional<LocalNote> before;
  if (key) {
    auto found = find_note_of(*store, *key, slot);
    if (!found) co_return fail(found.error());
    before = std::move(*found);
  }
  LocalNote local =
      key ? before.value_or(LocalNote{"", "", 0, slot}) : LocalNote{"", "", 0, default_note_slot()};

  auto target = co_await backend_of(cloud, key);
  if (!target) co_return fail(target.error());
  auto& runtime = *cloud->services().runtime;
  auto server = co_await fetch_server_note(runtime, *target, local.slot);
  if (!server) co_return fail(server.error());
  // The merge, unless the server has not changed since the last sync.
  LocalNote working = local;
  std::optional<NoteMergeOutcome> outcome;
  if (!(server->revision == local.revision && server->body == local.base)) {
    auto merged = merge_notes(local.base, local.body, server->body);
    working.body = std::move(merged.text);
    working.base = server->body;
    working.revision = server->revision;
    outcome = merged.outcome;
  }
  if (working.body != working.base) {
    auto saved = co_await save_merged_note(runtime, *target, std::move(working));
    if (!saved) co_return fail(saved.error());
    working = std::move(*saved);
  }
  if (!key) co_return NoteSyncResult{std::move(working), outcome};

  // The local write, on the row this sync read.
  auto stored = store_synced(*store, *key, before, std::move(working));
  if (!stored) co_return fail(stored.error());
  if (!cloud->still_signed_in_as(*key)) co_return fail(not_signed_in());
  co_return NoteSyncResult{std::move(*stored), outcome};
}

}  // namespace

asio::awaitable<Result<NoteSyncResult>> sync_note_slot(std::shared_ptr<Cloud> cloud,
                                                       std::string slot) {
  auto store = cloud->services().store;
  if (!store) co_return fail(AppError::db("the local database is not open"));
  co_return co_await sync_slot_of(std::move(cloud), store->read_user_key(), std::move(slot));
}

asio::awaitable<Result<NoteSyncResult>> notes_sync(std::shared_ptr<Cloud> cloud) {
  co_return co_await sync_note_slot(std::move(cloud), default_note_slot());
}

asio::awaitable<Result<std::vector<NoteSyncResult>>> notes_sync_all(std::shared_ptr<Cloud> cloud) {
  // Every slot of this run is the account's that is active now.
  auto store = cloud->services().store;
  const std::optional<std::string> key = store ? store->read_user_key() : std::nullopt;
  auto target = co_await backend_of(cloud, key);
  if (!target) co_return fail(target.error());
  const auto& [base, token] = *target;
  if (!store) co_return fail(AppError::db("the local database is not open"));
  if (auto account = check_account(*cloud, *store); !account) co_return fail(account.error());
  auto& runtime = *cloud->services().runtime;
  FullSyncMark running(*cloud);

  // Slots deleted here whose deletion the backend has not confirmed: ask again. None of them
  // is synced in this run, whatever the backend says, so none comes back.
  auto deleted = note_tombstones(*store);
  if (!deleted) co_return fail(deleted.error());
  for (const auto& slot : *deleted) {
    BackendRequest del;
    del.method = "DELETE";
    del.url = slot_url(base, slot);
    del.token = token;
    del.timeout = 15s;
    auto answer = co_await call_backend_async(runtime, std::move(del));
    if (answer && (answer->success() || answer->status == 404)) {
      retire_note_tombstone(*cloud, *store, slot, 1);
    }
  }
  auto is_deleted = [&](const std::string& slot) {
    return std::find(deleted->begin(), deleted->end(), slot) != deleted->end();
  };

  auto notes = load_all_notes(*store);
  if (!notes) co_return fail(notes.error());
  std::vector<std::string> slots;
  for (const auto& note : *notes) slots.push_back(note.slot);
  if (std::find(slots.begin(), slots.end(), default_note_slot()) == slots.end()) {
    slots.push_back(default_note_slot());
  }

  BackendRequest list;
  list.url = base + "/me/notes/list";
  list.token = token;
  list.timeout = 15s;
  if (auto answer = co_await call_backend_async(runtime, std::move(list));
      answer && answer->success()) {
    if (auto remote = parse_remote_list(answer->text)) {
      for (auto& slot : *remote) {
        if (is_deleted(slot)) continue;
        if (std::find(slots.begin(), slots.end(), slot) == slots.end()) {
          slots.push_back(std::move(slot));
        }
      }
    }
  }

  std::vector<NoteSyncResult> results;
  for (const auto& slot : slots) {
    if (store->read_user_key() != key) co_return fail(not_signed_in());
    auto synced = co_await sync_slot_of(cloud, key, slot);
    if (synced) results.push_back(std::move(*synced));
  }
  if (store->read_user_key() != key) co_return fail(not_signed_in());
  co_return results;
}

asio::awaitable<Result<void>> notes_delete(std::shared_ptr<Cloud> cloud, std::string slot) {
  if (slot == default_note_slot()) {
    co_return fail(AppError::other("The first note cannot be deleted; clear it instead."));
  }
  auto store = cloud->services().store;
  if (!store) co_return fail(AppError::db("the local database is not open"));
  if (auto gone = delete_note_locally(*store, slot); !gone) co_return fail(gone.error());
  // Another account's slot is not deleted on the session's account: the tombstone waits for
  // a sync of its own account.
  if (store->read_user_key() && !cloud->session_user_key()) co_return Result<void>{};
  auto base = backend_base(settings_snapshot(*cloud->services().settings));
  if (!base) co_return fail(base.error());
  auto token = co_await cloud->fresh_token();
  if (!token) co_return fail(token.error());

  BackendRequest del;
  del.method = "DELETE";
  del.url = slot_url(*base, slot);
  del.token = *token;
  del.timeout = 15s;
  auto answer = co_await call_backend_async(*cloud->services().runtime, std::move(del));
  // The tombstone stays until the backend has deleted the slot; the next full sync asks again.
  if (answer && (answer->success() || answer->status == 404)) {
    retire_note_tombstone(*cloud, *store, slot, 0);
  }
  co_return Result<void>{};
}

}  // namespace sorv_lib::cloud
