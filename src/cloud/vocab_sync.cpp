/*
 * Keeps the user's dictionary and snippet lists in step with the account's copies on the backend.
 * Local deletes and key-changing edits leave tombstones (rows in vocab_tombstones keyed by
 * account, kind and normalized key), so a pull does not bring a deleted entry back; adding a key
 * clears its tombstone. A reconcile pulls both lists with GET /me/{kind}, inserts the remote
 * entries whose key is neither local nor tombstoned, then pushes both whole lists with PUT and
 * retires the tombstones the push made moot. Pushes are serialized: schedule_vocab_push folds
 * requests into one loop, and guarded_push holds the push guard. Blocking HTTP and database work
 * runs through await_blocking; failures are only logged.
 */
#include "cloud/vocab_sync.h"

#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "auth/session.h"
#include "cloud/backend.h"
#include "ground/await_blocking.h"
#include "ground/json_reader.h"
#include "ground/json_text.h"
#include "ground/text.h"

namespace sorv_lib::cloud {

namespace {

using namespace std::chrono_literals;

// Each kind name serves both as the path segment of /me/{kind} and as the `kind` column of
// vocab_tombstones.
constexpr const char* kDictionary = "dictionary";
constexpr const char* kSnippets = "snippets";
// Applies to each GET and PUT separately.
constexpr auto kSyncTimeout = 10s;

// "404 Not Found" and the first 300 characters of the body.
std::string refusal_text(const char* verb, const char* kind, const BackendAnswer& answer) {
  // Example: "fetch snippets failed (404 Not Found): ...".
  return fmt::format("{} {} failed ({}): {}", verb, kind, status_text(answer.status),
                     utf8_prefix(answer.text, 300));
}

// A duplicate insert is recognized by the SQLite message text, and only on database errors.
bool is_unique_violation(const AppError& error) {
  return error.kind() == AppError::Kind::Db &&
         error.text().find("UNIQUE constraint failed") != std::string::npos;
}

// Placeholders are bound in argument order: the first argument to ?1, the next to ?2, and so on.
Result<void> run(db::Connection& conn, std::string_view sql, const auto&... args) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  return st->bind_all(args...).run();
}

// Runs `body(conn)` inside one transaction; rolled back when it fails.
template <typename T, typename F>
Result<T> in_transaction(db::Connection& conn, F&& body) {
  // IMMEDIATE takes the write lock at the start, so the read-then-write steps inside `body` cannot
  // interleave with another writer.
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  Result<T> done = body(conn);
  if (done) {
    // A failed COMMIT turns a successful body into a failure.
    if (auto committed = conn.execute_batch("COMMIT"); !committed) done = fail(committed.error());
  }
  // Rolls back only while a transaction is still open, since the failure may already have ended
  // it; the rollback's own error is dropped and the first error is returned.
  if (!done && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return done;
}

// With no active account there is no tombstone to forget, and this counts as success. The key is
// normalized, so " Foo " clears the tombstone "foo".
Result<void> forget_tombstone(HistoryStore& store, const char* kind, std::string_view text) {
  auto key = store.read_user_key();
  if (!key) return {};
  return store.with_connection([&](db::Connection& conn) {
    return run(conn, "DELETE FROM vocab_tombstones WHERE user_key = ?1 AND kind = ?2 AND key = ?3",
               *key, kind, vocab_key(text));
  });
}

// An upsert: deleting the same key again refreshes deleted_at to `now`, which
// forget_pushed_tombstones later compares.
Result<void> keep_tombstone(db::Connection& conn, const std::string& user_key, const char* kind,
                            std::string_view text, int64_t now) {
  return run(conn,
             "INSERT INTO vocab_tombstones (user_key, kind, key, deleted_at) VALUES (?1, ?2, ?3, "
             "?4) ON CONFLICT(user_key, kind, key) DO UPDATE SET deleted_at = excluded.deleted_at",
             user_key, kind, vocab_key(text), now);
}

// The key column of the account's row `id`; none when there is no such row.
Result<std::optional<std::string>> row_text(db::Connection& conn, std::string_view sql,
                                            std::int64_t id, const std::string& user_key) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  st->bind_all(id, user_key);
  auto row = st->step();
  if (!row) return fail(row.error());
  // An unknown id or another account's row is not an error, only an empty result.
  if (!*row) return std::optional<std::string>();
  auto text = st->text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Pairs a tombstone kind with its table's statements; both statements are limited to the account's
// rows, so another account's id finds nothing.
struct ListSql {
  const char* kind;
  const char* select_key;  // ?1 id, ?2 user key
  const char* remove;      // ?1 id, ?2 user key
};
constexpr ListSql kDictionarySql{kDictionary,
                                 "SELECT term FROM dictionary WHERE id = ?1 AND user_key = ?2",
                                 "DELETE FROM dictionary WHERE id = ?1 AND user_key = ?2"};
constexpr ListSql kSnippetSql{kSnippets,
                              "SELECT trigger FROM snippets WHERE id = ?1 AND user_key = ?2",
                              "DELETE FROM snippets WHERE id = ?1 AND user_key = ?2"};

// Inside one transaction it reads the row's key, tombstones it, then deletes the row. An unknown
// id returns false and leaves no tombstone; with no active account nothing happens and the answer
// is false.
Result<bool> remove_entry(HistoryStore& store, const ListSql& sql, std::int64_t id) {
  auto key = store.read_user_key();
  if (!key) return false;
  const int64_t now = store.now_unix_seconds();
  return store.with_connection([&](db::Connection& conn) {
    return in_transaction<bool>(conn, [&](db::Connection& c) -> Result<bool> {
      auto text = row_text(c, sql.select_key, id, *key);
      if (!text) return fail(text.error());
      if (!*text) return false;
      if (auto kept = keep_tombstone(c, *key, sql.kind, **text, now); !kept) {
        return fail(kept.error());
      }
      if (auto gone = run(c, sql.remove, id, *key); !gone) return fail(gone.error());
      // True when the DELETE removed the row.
      return c.changes() > 0;
    });
  });
}

// Runs the row's UPDATE; when the key changes, the old key is tombstoned and the new key's
// tombstone (if any) goes.
template <typename... Args>
Result<void> update_entry(HistoryStore& store, const ListSql& sql, std::string_view new_text,
                          std::string_view update_sql, std::int64_t id, const Args&... args) {
  // `args` are bound before id and user key, so `update_sql` must number the column values first
  // and put id and user_key last (for the dictionary, ?3 and ?4).
  auto key = store.read_user_key();
  if (!key) return {};
  const int64_t now = store.now_unix_seconds();
  return store.with_connection([&](db::Connection& conn) {
    return in_transaction<void>(conn, [&](db::Connection& c) -> Result<void> {
      auto old_text = row_text(c, sql.select_key, id, *key);
      if (!old_text) return fail(old_text.error());
      if (auto updated = run(c, update_sql, args..., id, *key); !updated) return updated;
      // A missing row, or an edit that keeps the key, touches no tombstones. Example: "foo" to "
      // Foo" changes nothing; "foo" to "bar" tombstones foo and clears bar's tombstone, since bar
      // now exists locally.
      if (!*old_text || vocab_key(**old_text) == vocab_key(new_text)) return {};
      if (auto kept = keep_tombstone(c, *key, sql.kind, **old_text, now); !kept) return kept;
      return run(c, "DELETE FROM vocab_tombstones WHERE user_key = ?1 AND kind = ?2 AND key = ?3",
                 *key, sql.kind, vocab_key(new_text));
    });
  });
}

}  // namespace

// ---- wire ----

std::expected<std::vector<DictEntryWire>, std::string> parse_dictionary_pull(
    std::string_view body) {
  // Both strings are required in every entry; one bad entry fails the whole pull.
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "PullBody"));
  SORV_JSON_READ(entries, json_reader::required_array(*obj, "entries"));
  std::vector<DictEntryWire> out;
  for (const auto& entry : *entries) {
    SORV_JSON_READ(e, json_reader::object(entry, "DictEntryWire"));
    SORV_JSON_READ(term, json_reader::required_string(*e, "term"));
    SORV_JSON_READ(replacement, json_reader::required_string(*e, "replacement"));
    out.push_back({std::move(term), std::move(replacement)});
  }
  return out;
}

std::expected<std::vector<SnippetWire>, std::string> parse_snippet_pull(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "PullBody"));
  SORV_JSON_READ(entries, json_reader::required_array(*obj, "entries"));
  std::vector<SnippetWire> out;
  for (const auto& entry : *entries) {
    SORV_JSON_READ(e, json_reader::object(entry, "SnippetWire"));
    SORV_JSON_READ(trigger, json_reader::required_string(*e, "trigger"));
    SORV_JSON_READ(expansion, json_reader::required_string(*e, "expansion"));
    std::int64_t uses = 0;
    // A missing `uses` counts as 0; a present value that is not an integer fails the pull.
    if (e->contains("uses")) {
      SORV_JSON_READ(u, json_reader::required_i64(*e, "uses"));
      uses = u;
    }
    out.push_back({std::move(trigger), std::move(expansion), uses});
  }
  return out;
}

// The push bodies use the same {"entries": [...]} shape that the pull parsers read.
std::string dictionary_push_body(const std::vector<DictEntry>& rows) {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    entries.push_back(nlohmann::ordered_json{{"term", row.term}, {"replacement", row.replacement}});
  }
  return json_text(nlohmann::ordered_json{{"entries", std::move(entries)}});
}

std::string snippet_push_body(const std::vector<Snippet>& rows) {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    entries.push_back(nlohmann::ordered_json{
        {"trigger", row.trigger}, {"expansion", row.expansion}, {"uses", row.uses}});
  }
  return json_text(nlohmann::ordered_json{{"entries", std::move(entries)}});
}

// Trims, then lowercases, so " Hello " and "hello" share one key in tombstones and in merges.
std::string vocab_key(std::string_view text) {
  return unicode_lowercase(trim_unicode(text));
}

// ---- local edits ----

Result<std::int64_t> add_dictionary_entry(HistoryStore& store, std::string_view term,
                                          std::string_view replacement) {
  // The tombstone is cleared only after a successful insert; a failure to clear it is ignored and
  // the new id is still returned.
  auto id = insert_dictionary_row(store, term, replacement);
  if (id) (void)forget_tombstone(store, kDictionary, term);
  return id;
}

Result<std::int64_t> add_snippet_entry(HistoryStore& store, std::string_view trigger,
                                       std::string_view expansion) {
  auto id = insert_snippet_row(store, trigger, expansion);
  if (id) (void)forget_tombstone(store, kSnippets, trigger);
  return id;
}

Result<bool> remove_dictionary_entry(HistoryStore& store, std::int64_t id) {
  return remove_entry(store, kDictionarySql, id);
}

Result<bool> remove_snippet_entry(HistoryStore& store, std::int64_t id) {
  return remove_entry(store, kSnippetSql, id);
}

Result<void> update_dictionary_entry(HistoryStore& store, std::int64_t id, std::string_view term,
                                     std::string_view replacement) {
  // Both the term and the replacement are stored trimmed; the trimmed term is also the one
  // compared as a key.
  const std::string new_term = trim_unicode(term);
  return update_entry(store, kDictionarySql, new_term,
                      "UPDATE dictionary SET term = ?1, replacement = ?2 WHERE id = ?3 AND "
                      "user_key = ?4",
                      id, new_term, trim_unicode(replacement));
}

Result<void> update_snippet_entry(HistoryStore& store, std::int64_t id, std::string_view trigger,
                                  std::string_view expansion, std::int64_t updated_at) {
  const std::string new_trigger = trim_unicode(trigger);
  // Unlike the dictionary replacement, the expansion is stored untrimmed; updated_at is whatever
  // the caller passes.
  return update_entry(store, kSnippetSql, new_trigger,
                      "UPDATE snippets SET trigger = ?1, expansion = ?2, updated_at = ?3 WHERE "
                      "id = ?4 AND user_key = ?5",
                      id, new_trigger, std::string(expansion), updated_at);
}

namespace {

// The stamp identifies the exact version of the tombstone that was read, so a newer re-delete is
// not retired by mistake.
struct Tombstone {
  std::string key;
  std::int64_t deleted_at = 0;
};

// Reads all of the account's tombstones of one kind, in no particular order.
Result<std::vector<Tombstone>> tombstone_rows(HistoryStore& store, const std::string& key,
                                              const char* kind) {
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<Tombstone>> {
    auto st = conn.cached(
        "SELECT key, deleted_at FROM vocab_tombstones WHERE user_key = ?1 AND kind = ?2");
    if (!st) return fail(st.error());
    st->bind_all(key, kind);
    std::vector<Tombstone> rows;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto text = st->text(0);
      if (!text) return fail(text.error());
      auto stamp = st->int64(1);
      if (!stamp) return fail(stamp.error());
      rows.push_back({std::move(*text), *stamp});
    }
    return rows;
  });
}

// After a PUT without these keys succeeded, the account no longer holds them: their
// tombstones have done their work, and from now on the account's list is the truth again
// (a later re-add on another device must reach this one). A key deleted again since the
// tombstones were read (a newer stamp) keeps its tombstone for the next push.
void forget_pushed_tombstones(HistoryStore& store, const std::string& key, const char* kind,
                              const std::vector<Tombstone>& pushed) {
  if (pushed.empty()) return;
  (void)store.with_connection([&](db::Connection& conn) -> Result<void> {
    // Stops at the first failed delete and the error is dropped, so the remaining tombstones stay
    // until a later push.
    for (const auto& t : pushed) {
      if (auto gone = run(conn,
                          "DELETE FROM vocab_tombstones WHERE user_key = ?1 AND kind = ?2 AND "
                          "key = ?3 AND deleted_at = ?4",
                          key, kind, t.key, t.deleted_at);
          !gone) {
        return gone;
      }
    }
    return {};
  });
}

// The tombstones a push may retire: those whose key the pushed list does not hold.
template <typename Row, typename KeyOf>
std::vector<Tombstone> absent_from(std::vector<Tombstone> tombstones, const std::vector<Row>& rows,
                                   KeyOf key_of) {
  // Example: tombstones "foo" and "bar", pushed rows holding "Foo": the key "foo" is present, so
  // only "bar" is returned for retiring.
  std::set<std::string> present;
  for (const auto& row : rows) present.insert(vocab_key(key_of(row)));
  std::erase_if(tombstones, [&](const Tombstone& t) { return present.contains(t.key); });
  return tombstones;
}

// Only the keys are read; the pull merge and vocab_tombstones need no stamps.
Result<std::vector<std::string>> tombstone_keys(HistoryStore& store, const std::string& key,
                                                std::string_view kind) {
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<std::string>> {
    auto st = conn.cached("SELECT key FROM vocab_tombstones WHERE user_key = ?1 AND kind = ?2");
    if (!st) return fail(st.error());
    st->bind_all(key, kind);
    std::vector<std::string> keys;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto text = st->text(0);
      if (!text) return fail(text.error());
      keys.push_back(std::move(*text));
    }
    return keys;
  });
}

}  // namespace

Result<std::vector<std::string>> vocab_tombstones(HistoryStore& store, std::string_view kind) {
  auto key = store.read_user_key();
  // With no active account the answer is an empty list, not an error.
  if (!key) return std::vector<std::string>{};
  return tombstone_keys(store, *key, kind);
}

// ---- sync ----

namespace {

// One GET of a list: the whole answer, or the error of its status.
Result<BackendAnswer> fetch_list(const std::string& base, const std::string& token,
                                 const char* kind) {
  BackendRequest request;
  request.url = fmt::format("{}/me/{}", base, kind);
  request.token = token;
  request.timeout = kSyncTimeout;
  auto answer = call_backend(request);
  if (!answer) return fail(answer.error());
  // An answer that is not a success becomes an error built by refusal_text, carrying its status
  // and the start of its body.
  if (!answer->success()) return fail(AppError::other(refusal_text("fetch", kind, *answer)));
  return answer;
}

Result<void> push_list(const std::string& base, const std::string& token, const char* kind,
                       std::string body) {
  BackendRequest request;
  // The whole list goes in one request body.
  request.method = "PUT";
  request.url = fmt::format("{}/me/{}", base, kind);
  request.token = token;
  request.json_body = std::move(body);
  request.timeout = kSyncTimeout;
  auto answer = call_backend(request);
  if (!answer) return fail(answer.error());
  if (!answer->success()) return fail(AppError::other(refusal_text("sync", kind, *answer)));
  return {};
}

// Adds the remote entries whose key the local list, its tombstones and the entries added so
// far lack. A row that collides anyway (another process added it meanwhile) is skipped.
template <typename Remote, typename KeyOf, typename Insert>
Result<int> merge_remote(const std::vector<Remote>& remote, std::set<std::string> known,
                         KeyOf key_of, Insert insert) {
  // `known` starts with the local keys and the tombstoned keys, and each inserted key is added to
  // it, so remote "Foo" and "foo" insert only the first. A UNIQUE collision is skipped and not
  // counted; the result is the number of rows inserted.
  int added = 0;
  for (const auto& entry : remote) {
    std::string key = key_of(entry);
    if (known.contains(key)) continue;
    auto id = insert(entry);
    if (!id) {
      if (is_unique_violation(id.error())) continue;
      return fail(id.error());
    }
    known.insert(std::move(key));
    ++added;
  }
  return added;
}

// The pull's blocking part: both GETs, then the two merges.
// The account `key` is the token's: the lists it pulls go to that account's rows.
Result<std::pair<int, int>> pull_lists(const std::string& base, const std::string& token,
                                       const std::string& key, HistoryStore& store) {
  // Both GETs and both parses finish before any local write, so a failed fetch or a malformed
  // answer changes nothing locally.
  auto dict_answer = fetch_list(base, token, kDictionary);
  if (!dict_answer) return fail(dict_answer.error());
  auto snip_answer = fetch_list(base, token, kSnippets);
  if (!snip_answer) return fail(snip_answer.error());
  auto remote_dict = parse_dictionary_pull(dict_answer->text);
  if (!remote_dict) return fail(AppError::other(fmt::format("json: {}", remote_dict.error())));
  auto remote_snip = parse_snippet_pull(snip_answer->text);
  if (!remote_snip) return fail(AppError::other(fmt::format("json: {}", remote_snip.error())));

  auto local_dict = dictionary_rows(store, key);
  if (!local_dict) return fail(local_dict.error());
  auto dict_dead = tombstone_keys(store, key, kDictionary);
  if (!dict_dead) return fail(dict_dead.error());
  std::set<std::string> dict_known(dict_dead->begin(), dict_dead->end());
  for (const auto& row : *local_dict) dict_known.insert(vocab_key(row.term));
  auto terms = merge_remote(
      *remote_dict, std::move(dict_known), [](const DictEntryWire& e) { return vocab_key(e.term); },
      [&](const DictEntryWire& e) {
        return insert_dictionary_row(store, key, e.term, e.replacement);
      });
  if (!terms) return fail(terms.error());

  // The dictionary merge is already stored at this point; a snippet failure from here on keeps the
  // merged terms.
  auto local_snip = snippet_rows(store, key);
  if (!local_snip) return fail(local_snip.error());
  auto snip_dead = tombstone_keys(store, key, kSnippets);
  if (!snip_dead) return fail(snip_dead.error());
  std::set<std::string> snip_known(snip_dead->begin(), snip_dead->end());
  for (const auto& row : *local_snip) snip_known.insert(vocab_key(row.trigger));
  auto snippets = merge_remote(
      *remote_snip, std::move(snip_known),
      [](const SnippetWire& e) { return vocab_key(e.trigger); },
      [&](const SnippetWire& e) { return insert_snippet_row(store, key, e.trigger, e.expansion); });
  if (!snippets) return fail(snippets.error());
  return std::pair{*terms, *snippets};
}

// Both whole lists of the account `key` (the token's), and the tombstones they retire.
Result<void> push_lists_of(const std::string& base, const std::string& token,
                           const std::string& key, HistoryStore& store) {
  // The tombstones are read before the rows: a delete in between then leaves a tombstone this
  // push does not retire, never one retired while the pushed list still held its key.
  auto dict_dead = tombstone_rows(store, key, kDictionary);
  if (!dict_dead) return fail(dict_dead.error());
  auto snip_dead = tombstone_rows(store, key, kSnippets);
  if (!snip_dead) return fail(snip_dead.error());
  auto dictionary = dictionary_rows(store, key);
  if (!dictionary) return fail(dictionary.error());
  auto snippets = snippet_rows(store, key);
  if (!snippets) return fail(snippets.error());
  // A failed dictionary push does not stop the snippet push.
  auto dict_pushed = push_list(base, token, kDictionary, dictionary_push_body(*dictionary));
  if (dict_pushed) {
    // A kind's tombstones are retired only after that kind's own PUT succeeded.
    forget_pushed_tombstones(
        store, key, kDictionary,
        absent_from(std::move(*dict_dead), *dictionary, [](const DictEntry& e) { return e.term; }));
  }
  auto snip_pushed = push_list(base, token, kSnippets, snippet_push_body(*snippets));
  if (snip_pushed) {
    forget_pushed_tombstones(
        store, key, kSnippets,
        absent_from(std::move(*snip_dead), *snippets, [](const Snippet& e) { return e.trigger; }));
  }
  // When both pushes fail, the dictionary's error is the one reported.
  if (!dict_pushed) return dict_pushed;
  return snip_pushed;
}

// Where a sync goes and whose lists it carries: the session's token and the store's active
// account, which must be the token's.
struct VocabTarget {
  std::string base;
  std::string token;
  std::string key;
};

// Checked in order: the backend address from the settings, then the token, then whether the
// store's account matches the token.
asio::awaitable<Result<VocabTarget>> vocab_target(std::shared_ptr<Cloud> cloud) {
  auto base = backend_base(settings_snapshot(*cloud->services().settings));
  if (!base) co_return fail(base.error());
  auto token = co_await cloud->fresh_token();
  if (!token) co_return fail(AppError::other("not signed in"));
  // The lists belong to the store's account; the token to the session's.
  auto key = cloud->session_user_key();
  auto claim = token_email_claim(*token);
  // A token without an e-mail claim is accepted; only a claim naming another account refuses.
  // Example: store key "a@x", claim "b@x".
  if (!key || (claim && user_key_from_email(*claim) != *key)) {
    co_return fail(AppError::other("no signed-in account for the sync"));
  }
  co_return VocabTarget{std::move(*base), std::move(*token), std::move(*key)};
}

// The push of the target's lists with the process's push guard held: one push at a time.
// Nothing is pushed for an account that was signed out while the push waited for the guard.
asio::awaitable<Result<void>> guarded_push(std::shared_ptr<Cloud> cloud, VocabTarget target) {
  co_await cloud->push_guard.lock();
  // Releases the guard when the coroutine ends, on every path.
  AsyncUnlock unlock(cloud->push_guard);
  // The account is checked after the guard was acquired, because the wait may have outlasted a
  // sign-out.
  if (!cloud->still_signed_in_as(target.key)) {
    co_return fail(AppError::other("no signed-in account for the sync"));
  }
  auto store = cloud->services().store;
  // A named awaitable: g++ 12 mishandles temporaries inside a co_await expression.
  auto push = await_blocking(*cloud->services().runtime, [&] {
    return push_lists_of(target.base, target.token, target.key, *store);
  });
  co_return co_await std::move(push);
}

// push_again is cleared before each push, so any request during the push causes exactly one more
// round; three requests during one push still give one extra push.
asio::awaitable<void> push_queue_loop(std::shared_ptr<Cloud> cloud) {
  while (true) {
    {
      std::lock_guard lock(cloud->push_queue_mutex);
      cloud->push_again = false;
    }
    co_await vocab_push_task(cloud);
    std::lock_guard lock(cloud->push_queue_mutex);
    // Checking push_again and clearing push_running under one lock means a concurrent
    // schedule_vocab_push either sets push_again, seen here, or starts a new loop.
    if (!cloud->push_again) {
      cloud->push_running = false;
      co_return;
    }
  }
}

}  // namespace

// A blocking push for the store's active account, without the push guard; with no account it fails
// before sending anything.
Result<void> vocab_push(const std::string& base, const std::string& token, HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return fail(AppError::other("no signed-in account for the sync"));
  return push_lists_of(base, token, *key, store);
}

// Runs the same checks as a sync but hands back only the base address and the token.
asio::awaitable<Result<std::pair<std::string, std::string>>> vocab_backend(
    std::shared_ptr<Cloud> cloud) {
  auto target = co_await vocab_target(std::move(cloud));
  if (!target) co_return fail(target.error());
  co_return std::pair{std::move(target->base), std::move(target->token)};
}

void spawn_vocab_reconcile(std::shared_ptr<Cloud> cloud, std::string_view email) {
  // The e-mail is normalized like vocab_key, so " A@X " and "a@x" count as the same account.
  const std::string key = unicode_lowercase(trim_unicode(email));
  {
    std::lock_guard lock(cloud->reconcile_mutex);
    // The key is recorded before the spawn, so repeated calls for one account start only one
    // reconcile until a failure clears it.
    if (cloud->last_reconciled_key == key) return;
    cloud->last_reconciled_key = key;
  }
  auto runtime = cloud->services().runtime;
  runtime->co_spawn(vocab_reconcile(std::move(cloud)));
}

asio::awaitable<void> vocab_reconcile(std::shared_ptr<Cloud> cloud) {
  // Clearing the key on failure lets the next spawn for the same account try again.
  auto failed = [&](const AppError& error) {
    spdlog::warn("vocab sync reconcile failed (local copy is unaffected): {}",
                 fmt_app_error(error));
    std::lock_guard lock(cloud->reconcile_mutex);
    cloud->last_reconciled_key.reset();
  };
  auto backend = co_await vocab_target(cloud);
  if (!backend) {
    failed(backend.error());
    co_return;
  }
  auto store = cloud->services().store;
  auto pull = await_blocking(*cloud->services().runtime, [&] {
    return pull_lists(backend->base, backend->token, backend->key, *store);
  });
  auto pulled = co_await std::move(pull);
  if (!pulled) {
    failed(pulled.error());
    co_return;
  }
  // Logs only when something was added.
  if (pulled->first > 0 || pulled->second > 0) {
    spdlog::info("vocab reconcile: pulled {} term(s), {} snippet(s)", pulled->first,
                 pulled->second);
  }
  // The push runs even when nothing was pulled, so local-only entries and pending tombstones still
  // reach the account.
  auto pushed = co_await guarded_push(cloud, std::move(*backend));
  if (!pushed) failed(pushed.error());
}

void schedule_vocab_push(std::shared_ptr<Cloud> cloud) {
  {
    std::lock_guard lock(cloud->push_queue_mutex);
    // While a loop is running, the request only marks another round for it to do.
    if (cloud->push_running) {
      cloud->push_again = true;
      return;
    }
    cloud->push_running = true;
  }
  auto runtime = cloud->services().runtime;
  runtime->co_spawn(push_queue_loop(std::move(cloud)));
}

asio::awaitable<void> vocab_push_task(std::shared_ptr<Cloud> cloud) {
  Result<void> pushed;
  if (auto backend = co_await vocab_target(cloud); !backend) {
    pushed = fail(backend.error());
  } else {
    pushed = co_await guarded_push(cloud, std::move(*backend));
  }
  // A failed push is only logged; the local lists stay as they are and nothing is retried here.
  if (!pushed) {
    spdlog::warn("vocab sync push failed (local copy is unaffected): {}",
                 fmt_app_error(pushed.error()));
  }
}

}  // namespace sorv_lib::cloud
