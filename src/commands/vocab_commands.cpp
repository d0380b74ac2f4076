// The snippet and dictionary commands: list, create, update and delete the account's rows;
// every successful edit asks for a push of both lists to the account. Deletes and renames
// leave tombstones so the account sync does not bring the old entry back.
#include <variant>

#include "cloud/vocab_sync.h"
#include "commands/bodies.h"
#include "ground/text.h"
#include "store/queries.h"

namespace sorv_lib::commands {

namespace {

template <typename Row>
nlohmann::ordered_json rows_to_json(const std::vector<Row>& rows) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& row : rows) array.push_back(to_json(row));
  return array;
}

nlohmann::ordered_json id_to_json(std::int64_t id) {
  return id;
}

// Asks the account sync for a push of the whole dictionary and snippet list after an edit
// (the sync sends one at a time, and one more after edits made during a push). Without a
// signed-in account there is no account to push to, so nothing starts.
void schedule_vocab_push(const std::shared_ptr<CommandContext>& state) {
  if (!state->schedule_vocab_push) return;
  if (!state->store || !state->store->read_user_key()) return;
  state->schedule_vocab_push();
}

// Answers `result`, scheduling the push when it succeeded.
template <typename T, typename Encode>
CommandAnswer answer_edit(const CommandCall& call, const Result<T>& result, Encode&& encode) {
  if (!result) return answer_error(result.error());
  schedule_vocab_push(call.state);
  return answer_value(encode(*result));
}

nlohmann::ordered_json null_json(std::monostate) {
  return nullptr;
}
// An edit whose value is not answered (an update, or a delete's "removed" flag).
template <typename T>
Result<std::monostate> as_edit(const Result<T>& r) {
  if (!r) return fail(r.error());
  return std::monostate{};
}

// What sets the dictionary and the snippet list apart: the names of an entry's two texts, the
// rule for a blank second text, and the account sync's edits of the list.
struct VocabList {
  const char* key;      // the argument that names the entry
  const char* value;    // the argument with its expansion or replacement
  bool value_as_typed;  // a value of spaces only is valid (else it is trimmed for the check)
  const char* blank_error;
  Result<std::int64_t> (*add)(HistoryStore&, std::string_view key, std::string_view value);
  Result<void> (*update)(HistoryStore&, std::int64_t id, std::string_view key,
                         std::string_view value);
  Result<bool> (*remove)(HistoryStore&, std::int64_t id);
};

constexpr VocabList kSnippets{
    .key = "trigger",
    .value = "expansion",
    .value_as_typed = true,  // an expansion of spaces only is a valid expansion
    .blank_error = "trigger and expansion required",
    .add = cloud::add_snippet_entry,
    // A changed trigger leaves a tombstone of the old one, stamped now.
    .update =
        [](HistoryStore& store, std::int64_t id, std::string_view trigger,
           std::string_view expansion) {
          return cloud::update_snippet_entry(store, id, trigger, expansion,
                                             store.now_unix_seconds());
        },
    .remove = cloud::remove_snippet_entry,
};

constexpr VocabList kDictionary{
    .key = "term",
    .value = "replacement",
    .value_as_typed = false,
    .blank_error = "term and replacement required",
    .add = cloud::add_dictionary_entry,
    .update = cloud::update_dictionary_entry,
    .remove = cloud::remove_dictionary_entry,
};

CommandAnswer create_entry(const CommandCall& call, const VocabList& list) {
  auto args = call.args();
  auto key = args.required<std::string>(list.key);
  if (!key) return answer_error(key.error());
  auto value = args.required<std::string>(list.value);
  if (!value) return answer_error(value.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  const bool blank_value = list.value_as_typed ? value->empty() : trim_unicode(*value).empty();
  if (trim_unicode(*key).empty() || blank_value) {
    return answer_error(AppError::other(list.blank_error));
  }
  return answer_edit(call, list.add(**store, *key, *value), id_to_json);
}

// An unknown id is no failure.
CommandAnswer update_entry(const CommandCall& call, const VocabList& list) {
  auto args = call.args();
  auto id = args.required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto key = args.required<std::string>(list.key);
  if (!key) return answer_error(key.error());
  auto value = args.required<std::string>(list.value);
  if (!value) return answer_error(value.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_edit(call, as_edit(list.update(**store, *id, *key, *value)), null_json);
}

CommandAnswer delete_entry(const CommandCall& call, const VocabList& list) {
  auto id = call.args().required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_edit(call, as_edit(list.remove(**store, *id)), null_json);
}

}  // namespace

CommandAnswer command_list_snippets(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(snippet_rows(**store), rows_to_json<Snippet>);
}

CommandAnswer command_create_snippet(const CommandCall& call) {
  return create_entry(call, kSnippets);
}

CommandAnswer command_update_snippet(const CommandCall& call) {
  return update_entry(call, kSnippets);
}

CommandAnswer command_delete_snippet(const CommandCall& call) {
  return delete_entry(call, kSnippets);
}

CommandAnswer command_list_dict(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(dictionary_rows(**store), rows_to_json<DictEntry>);
}

CommandAnswer command_create_dict_entry(const CommandCall& call) {
  return create_entry(call, kDictionary);
}

CommandAnswer command_update_dict_entry(const CommandCall& call) {
  return update_entry(call, kDictionary);
}

CommandAnswer command_delete_dict_entry(const CommandCall& call) {
  return delete_entry(call, kDictionary);
}

}  // namespace sorv_lib::commands
