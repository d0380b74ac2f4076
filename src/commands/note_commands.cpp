// The local note commands: the account's notes by slot, read and written in the local
// database only (syncing with the account is the note-sync commands' work).
#include <chrono>

#include <fmt/format.h>

#include "ground/text.h"
#include "commands/glue.h"
#include "store/queries.h"

namespace sorv_lib::commands {

namespace {

nlohmann::ordered_json note_json(const LocalNote& note) {
  return to_json(note);
}

LocalNote empty_default_note() {
  return LocalNote{"", "", 0, default_note_slot()};
}

// The addition appended to a note's text after a blank line; a blank addition leaves the
// text exactly as it was.
std::string join_note_texts(std::string_view addition, const std::string& existing) {
  std::string added = trim_unicode(addition);
  if (added.empty()) return existing;
  std::string kept = trim_unicode(existing);
  if (kept.empty()) return added;
  return kept + "\n\n" + added;
}

// "n-{unix ms}-{nanoseconds within the second, nine digits}"; zeros before 1970.
std::string new_note_slot(const platform::Clock& clock) {
  auto since_epoch = clock.now_wall().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) nanos = 0;
  return fmt::format("n-{}-{:09}", nanos / 1'000'000, nanos % 1'000'000'000);
}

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

// Loads the slot's note, gives its body the new text (base, revision and slot kept), saves it.
template <typename NewBody>
Result<LocalNote> rewrite_note(HistoryStore& store, std::string_view slot, NewBody&& new_body) {
  auto note = load_note(store, slot);
  if (!note) return note;
  note->body = new_body(note->body);
  if (auto saved = save_note(store, *note); !saved) return fail(saved.error());
  return note;
}

}  // namespace

CommandAnswer glue_notes_load(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(load_note(**store, default_note_slot()), note_json);
}

CommandAnswer glue_notes_save(const CommandCall& call) {
  auto body = call.args().required<std::string>("body");
  if (!body) return answer_error(body.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(
      rewrite_note(**store, default_note_slot(), [&](const std::string&) { return *body; }),
      note_json);
}

CommandAnswer glue_notes_append(const CommandCall& call) {
  auto addition = call.args().required<std::string>("addition");
  if (!addition) return answer_error(addition.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(rewrite_note(**store, default_note_slot(),
                                    [&](const std::string& existing) {
                                      return join_note_texts(*addition, existing);
                                    }),
                       note_json);
}

CommandAnswer glue_notes_clear(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  if (auto cleared = delete_user_notes(**store); !cleared) return answer_error(cleared.error());
  return answer_value(note_json(empty_default_note()));
}

CommandAnswer glue_notes_list(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(load_all_notes(**store), [](const std::vector<LocalNote>& notes) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& note : notes) array.push_back(note_json(note));
    return array;
  });
}

CommandAnswer glue_notes_load_slot(const CommandCall& call) {
  auto slot = call.args().required<std::string>("slot");
  if (!slot) return answer_error(slot.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(load_note(**store, *slot), note_json);
}

CommandAnswer glue_notes_save_slot(const CommandCall& call) {
  auto args = call.args();
  auto slot = args.required<std::string>("slot");
  if (!slot) return answer_error(slot.error());
  auto body = args.required<std::string>("body");
  if (!body) return answer_error(body.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(rewrite_note(**store, *slot, [&](const std::string&) { return *body; }),
                       note_json);
}

CommandAnswer glue_notes_new(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  LocalNote note{"", "", 0, new_note_slot(*call.state->platform.clock)};
  if (auto saved = save_note(**store, note); !saved) return answer_error(saved.error());
  return answer_value(note_json(note));
}

}  // namespace sorv_lib::commands
