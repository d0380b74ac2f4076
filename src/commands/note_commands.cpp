// The local note commands: the account's notes by slot, read and written in the local
// database only (syncing with the account is the note-sync commands' work; the clear command
// leaves the tombstones that sync needs).
#include <chrono>

#include <fmt/format.h>

#include "cloud/notes_api.h"
#include "commands/bodies.h"
#include "store/queries.h"

namespace sorv_lib::commands {

namespace {

nlohmann::ordered_json note_json(const LocalNote& note) {
  return to_json(note);
}

// "n-{unix ms}-{nanoseconds within the second, nine digits}"; zeros before 1970.
std::string new_note_slot(const platform::Clock& clock) {
  auto since_epoch = clock.now_wall().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) nanos = 0;
  return fmt::format("n-{}-{:09}", nanos / 1'000'000, nanos % 1'000'000'000);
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

CommandAnswer command_notes_load(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(load_note(**store, default_note_slot()), note_json);
}

CommandAnswer command_notes_save(const CommandCall& call) {
  auto body = call.args().required<std::string>("body");
  if (!body) return answer_error(body.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(
      rewrite_note(**store, default_note_slot(), [&](const std::string&) { return *body; }),
      note_json);
}

CommandAnswer command_notes_append(const CommandCall& call) {
  auto addition = call.args().required<std::string>("addition");
  if (!addition) return answer_error(addition.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(rewrite_note(**store, default_note_slot(),
                                    [&](const std::string& existing) {
                                      return cloud::join_note_texts(existing, *addition);
                                    }),
                       note_json);
}

CommandAnswer command_notes_clear(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  // The other slots go with tombstones and "default" keeps its base and revision, so the next
  // sync clears them on the account too instead of bringing them back.
  return answer_result(cloud::clear_notes(**store), note_json);
}

CommandAnswer command_notes_list(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(cloud::load_all_notes(**store), [](const std::vector<LocalNote>& notes) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& note : notes) array.push_back(note_json(note));
    return array;
  });
}

CommandAnswer command_notes_load_slot(const CommandCall& call) {
  auto slot = call.args().required<std::string>("slot");
  if (!slot) return answer_error(slot.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(load_note(**store, *slot), note_json);
}

CommandAnswer command_notes_save_slot(const CommandCall& call) {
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

CommandAnswer command_notes_new(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  LocalNote note{"", "", 0, new_note_slot(*call.state->platform.clock)};
  if (auto saved = save_note(**store, note); !saved) return answer_error(saved.error());
  return answer_value(note_json(note));
}

}  // namespace sorv_lib::commands
