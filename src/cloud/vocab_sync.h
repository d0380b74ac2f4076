// The dictionary and snippet sync with the account. The pull (once per account and process)
// adds every remote entry that the local lists lack, then pushes; the push sends both whole
// local lists, one PUT each. Pushes never overlap within the process: a desktop edit during a
// push asks for one more push, which then sends the lists as they are by then. Nothing is sent
// unless the store's account is the signed-in session's own.
//
// Keys are compared trimmed and lower-cased. A local delete leaves a tombstone of the key, so
// a pull does not bring the entry back before the account has dropped it too; the push that
// sent the lists without the key retires the tombstone (the account's list is the truth
// again, so a later re-add on another device comes through), and a new local entry with that
// key removes it at once.
// The local lists are only ever added to by a pull, never changed; failures are logged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud/cloud.h"
#include "ground/error.h"
#include "store/queries.h"

namespace sorv_lib::cloud {

struct DictEntryWire {
  std::string term;
  std::string replacement;
  bool operator==(const DictEntryWire&) const = default;
};
struct SnippetWire {
  std::string trigger;
  std::string expansion;
  std::int64_t uses = 0;
  bool operator==(const SnippetWire&) const = default;
};

// The answers of the two GETs; the error is the reader's message.
std::expected<std::vector<DictEntryWire>, std::string> parse_dictionary_pull(std::string_view body);
std::expected<std::vector<SnippetWire>, std::string> parse_snippet_pull(std::string_view body);
// The PUT bodies: {"entries": [...]}, each entry's keys in wire order.
std::string dictionary_push_body(const std::vector<DictEntry>& rows);
std::string snippet_push_body(const std::vector<Snippet>& rows);

// The key of a term or trigger: trimmed of white space and lower-cased.
std::string vocab_key(std::string_view text);

// ---- local edits that keep the tombstones ----

Result<std::int64_t> add_dictionary_entry(HistoryStore& store, std::string_view term,
                                          std::string_view replacement);
Result<std::int64_t> add_snippet_entry(HistoryStore& store, std::string_view trigger,
                                       std::string_view expansion);
// Whether a row of the account was removed; its key gets a tombstone.
Result<bool> remove_dictionary_entry(HistoryStore& store, std::int64_t id);
Result<bool> remove_snippet_entry(HistoryStore& store, std::int64_t id);
// Changes the texts of a row of the account (nothing for an unknown id); a changed key
// leaves a tombstone of the old one.
Result<void> update_dictionary_entry(HistoryStore& store, std::int64_t id, std::string_view term,
                                     std::string_view replacement);
Result<void> update_snippet_entry(HistoryStore& store, std::int64_t id, std::string_view trigger,
                                  std::string_view expansion, std::int64_t updated_at);
// The tombstoned keys of a list ("dictionary" or "snippets") of the active account.
Result<std::vector<std::string>> vocab_tombstones(HistoryStore& store, std::string_view kind);

// ---- sync ----

// Pushes both whole local lists to {base}/me/dictionary and {base}/me/snippets, blocking the
// calling thread. The snippet list is pushed even when the dictionary PUT failed; the first
// failure is the answer.
Result<void> vocab_push(const std::string& base, const std::string& token, HistoryStore& store);

// The backend address and a fresh token for the sync, when the store's account is the
// session's own: "Backend URL not configured", "not signed in", or "no signed-in account for
// the sync" otherwise.
asio::awaitable<Result<std::pair<std::string, std::string>>> vocab_backend(
    std::shared_ptr<Cloud> cloud);

// Starts the pull for the account of `email` unless it already ran or runs in this process.
void spawn_vocab_reconcile(std::shared_ptr<Cloud> cloud, std::string_view email);
asio::awaitable<void> vocab_reconcile(std::shared_ptr<Cloud> cloud);
// Asks for a push after a local edit: starts one, or marks one more when a push runs.
void schedule_vocab_push(std::shared_ptr<Cloud> cloud);
// One push with the process's push guard held; logs a failure.
asio::awaitable<void> vocab_push_task(std::shared_ptr<Cloud> cloud);

}  // namespace sorv_lib::cloud
