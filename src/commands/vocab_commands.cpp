// The snippet and dictionary commands: list, create, update and delete the account's rows;
// every successful edit starts one push of both lists to the account.
#include <variant>

#include "ground/text.h"
#include "commands/glue.h"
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

// Starts one background push of the whole dictionary and snippet list to the account, with
// no debounce: every edit gets its own. Without a signed-in account there is no account to
// push to, so nothing starts.
void schedule_vocab_push(const std::shared_ptr<CommandContext>& state) {
  if (!state->schedule_vocab_push) return;
  if (!state->store || !state->store->read_user_key()) return;
  state->schedule_vocab_push();
}

// Runs the command's own UPDATE; nothing without a signed-in account. The number of changed
// rows is not looked at: an unknown id is no failure.
template <typename... Args>
Result<void> update_row(HistoryStore& store, std::string_view sql, const Args&... args) {
  auto key = store.read_user_key();
  if (!key) return {};
  return store.with_connection([&](db::Connection& conn) -> Result<void> {
    auto st = conn.cached(sql);
    if (!st) return fail(st.error());
    return st->bind_all(args..., *key).run();
  });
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
Result<std::monostate> as_edit(const Result<void>& r) {
  if (!r) return fail(r.error());
  return std::monostate{};
}
Result<std::monostate> as_edit(const Result<bool>& r) {
  if (!r) return fail(r.error());
  return std::monostate{};
}

}  // namespace

CommandAnswer glue_list_snippets(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(snippet_rows(**store), rows_to_json<Snippet>);
}

CommandAnswer glue_create_snippet(const CommandCall& call) {
  auto args = call.args();
  auto trigger = args.required<std::string>("trigger");
  if (!trigger) return answer_error(trigger.error());
  auto expansion = args.required<std::string>("expansion");
  if (!expansion) return answer_error(expansion.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  // The expansion is kept as typed: one of spaces only is a valid expansion.
  if (trim_unicode(*trigger).empty() || expansion->empty()) {
    return answer_error(AppError::other("trigger and expansion required"));
  }
  return answer_edit(call, insert_snippet_row(**store, *trigger, *expansion), id_to_json);
}

CommandAnswer glue_update_snippet(const CommandCall& call) {
  auto args = call.args();
  auto id = args.required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto trigger = args.required<std::string>("trigger");
  if (!trigger) return answer_error(trigger.error());
  auto expansion = args.required<std::string>("expansion");
  if (!expansion) return answer_error(expansion.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  auto updated = update_row(
      **store,
      "UPDATE snippets SET trigger = ?1, expansion = ?2, updated_at = ?3 WHERE id = ?4 AND "
      "user_key = ?5",
      trim_unicode(*trigger), *expansion, (*store)->now_unix_seconds(), *id);
  return answer_edit(call, as_edit(updated), null_json);
}

CommandAnswer glue_delete_snippet(const CommandCall& call) {
  auto id = call.args().required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_edit(call, as_edit(delete_snippet_row(**store, *id)), null_json);
}

CommandAnswer glue_list_dict(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(dictionary_rows(**store), rows_to_json<DictEntry>);
}

CommandAnswer glue_create_dict_entry(const CommandCall& call) {
  auto args = call.args();
  auto term = args.required<std::string>("term");
  if (!term) return answer_error(term.error());
  auto replacement = args.required<std::string>("replacement");
  if (!replacement) return answer_error(replacement.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  if (trim_unicode(*term).empty() || trim_unicode(*replacement).empty()) {
    return answer_error(AppError::other("term and replacement required"));
  }
  return answer_edit(call, insert_dictionary_row(**store, *term, *replacement), id_to_json);
}

CommandAnswer glue_update_dict_entry(const CommandCall& call) {
  auto args = call.args();
  auto id = args.required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto term = args.required<std::string>("term");
  if (!term) return answer_error(term.error());
  auto replacement = args.required<std::string>("replacement");
  if (!replacement) return answer_error(replacement.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  auto updated = update_row(
      **store, "UPDATE dictionary SET term = ?1, replacement = ?2 WHERE id = ?3 AND user_key = ?4",
      trim_unicode(*term), trim_unicode(*replacement), *id);
  return answer_edit(call, as_edit(updated), null_json);
}

CommandAnswer glue_delete_dict_entry(const CommandCall& call) {
  auto id = call.args().required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_edit(call, as_edit(delete_dictionary_row(**store, *id)), null_json);
}

}  // namespace sorv_lib::commands
