/*
 * Exercises the history, snippet, dictionary and notes commands through the command fixture, over
 * a history store opened in the fixture's temporary folder with its clock. The constructor signs
 * in with a mixed-case user key, while add_take writes rows directly under the lower-case key; the
 * listings still return those rows. sign_out clears the key, after which commands answer empty
 * results or refuse creation instead of touching rows. Where key order or formatting matters,
 * tests compare the exact serialized text rather than parsed values.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/history_store.h"
#include "store/queries.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;

namespace {

// The commands over a real SQLite file in the temporary data folder, signed in as Ada.
class StoreCommandsTest : public sorv_test::CommandFixture {
 protected:
  // Opening the store or signing in failing here would break every test. set_user_key makes this
  // account the active one for all commands.
  StoreCommandsTest() {
    auto store = sorv_lib::open_history_store(dir.path(), mem.clock);
    EXPECT_TRUE(store) << sorv_lib::fmt_app_error(store.error());
    state->store = *store;
    state->store->set_user_key("Ada@Example.com");
  }

  // Clears only the active account; the store and its rows stay.
  void sign_out() { state->store->set_user_key(std::nullopt); }

  // A history row of the active account (or of `key`).
  std::int64_t add_take(std::int64_t timestamp, const std::string& polished, std::int64_t words,
                        std::int64_t speech_ms = 0, std::int64_t duration_ms = 1000,
                        std::optional<std::string> key = "ada@example.com", bool deleted = false) {
    // Inserts through SQL rather than a command, so tests control the timestamp, speech time,
    // owner and deletion. It returns the new row id, which commands accept as the entry id.
    return state->store->with_connection([&](sorv_lib::db::Connection& conn) {
      auto st = conn.prepare(
          "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, "
          "app_context, duration_ms, speech_ms, word_count, user_key, deleted_at) "
          "VALUES (?1, 'raw', ?2, 'en', 'Editor', ?3, ?4, ?5, ?6, ?7)");
      EXPECT_TRUE(st);
      // bind_all fills parameters 1 to 6 in order. The seventh, deleted_at, is bound on its own: 5
      // for a soft-deleted row, NULL otherwise.
      st->bind_all(timestamp, polished, duration_ms, speech_ms, words, key);
      if (deleted)
        st->bind(7, std::int64_t{5});
      else
        st->bind(7, nullptr);
      EXPECT_TRUE(st->run());
      return conn.last_insert_rowid();
    });
  }
};

// ---- history ------------------------------------------------------------------------------

TEST_F(StoreCommandsTest, ListHistoryClampsThePageAndOffset) {
  // Three rows with timestamps 100 to 102 and ids 1 to 3.
  for (int i = 0; i < 3; ++i) add_take(100 + i, "take " + std::to_string(i), 2);
  struct Case {
    json limit, offset;
    std::size_t rows;
  };
  // Clamping at work: limits 0 and -5 still give one row, 10000 gives all three, offset -3 acts as
  // 0 and gives two rows, and limit 5 with offset 2 leaves one row.
  const Case cases[] = {{0, 0, 1}, {1, 0, 1}, {-5, 0, 1}, {10000, 0, 3}, {2, -3, 2}, {5, 2, 1}};
  for (const auto& c : cases) {
    auto inv = invoke("list_history", {{"limit", c.limit}, {"offset", c.offset}});
    ASSERT_TRUE(inv.answered_at_once);
    auto rows = inv.value();
    EXPECT_EQ(rows.size(), c.rows) << c.limit << "/" << c.offset;
  }
  auto first = invoke("list_history", {{"limit", 1}, {"offset", 0}}).get().json;
  // Newest first, so id 3 at timestamp 102 leads. The edit columns stay null until an edited
  // result is saved.
  EXPECT_TRUE(first.starts_with(R"([{"id":3,"timestamp":102,"raw_text":"raw",)")) << first;
  EXPECT_TRUE(first.ends_with(R"("word_count":2,"edited_text":null,"edited_status":null}])"))
      << first;
}

// The errors name the argument as the page sends it, then the reason.
TEST_F(StoreCommandsTest, HistoryArgumentsAreRequiredIntegers) {
  EXPECT_EQ(error_of("list_history", {{"offset", 0}}),
            "invalid args `limit` for command `list_history`: command list_history missing "
            "required key limit");
  // The first wrong argument is reported, not the missing one after it.
  EXPECT_EQ(error_of("list_history", {{"limit", "10"}}),
            "invalid args `limit` for command `list_history`: invalid type: string \"10\", "
            "expected i64");
  // A null offset is a type error, not a missing key.
  EXPECT_EQ(error_of("list_history", {{"limit", 10}, {"offset", nullptr}}),
            "invalid args `offset` for command `list_history`: invalid type: null, expected i64");
  // A fractional number is refused where an integer is required.
  EXPECT_EQ(error_of("pre_server_totals", {{"cutoff", 1.5}}),
            "invalid args `cutoff` for command `pre_server_totals`: invalid type: floating point "
            "`1.5`, expected i64");
  // This command's keys are camel-case, and the missing one is named that way.
  EXPECT_EQ(error_of("save_edited_result", {{"id", 1}, {"edited_text", "x"}}),
            "invalid args `editedText` for command `save_edited_result`: command "
            "save_edited_result missing required key editedText");
}

TEST_F(StoreCommandsTest, ExportsThePolishedTextsInThreeFormats) {
  add_take(0, "first\nline", 2);
  add_take(1736949802, "second", 1);
  // The md format gives one heading per row, with its timestamp in UTC ISO-8601 form, then the
  // text. Rows go newest first; timestamp 0 renders as the Unix epoch with a +00:00 offset.
  EXPECT_EQ(result_of("export_history", {{"format", "md"}}),
            "### 2025-01-15T14:03:22+00:00\nsecond\n### 1970-01-01T00:00:00+00:00\nfirst\nline\n");
  // The format match is case-sensitive: "MD", "JSON" and empty all fall back to plain text, one
  // text after another, newest first.
  for (const char* plain : {"txt", "MD", "JSON", ""}) {
    EXPECT_EQ(result_of("export_history", {{"format", plain}}), "second\nfirst\nline\n") << plain;
  }
  auto exported = result_of("export_history", {{"format", "json"}}).get<std::string>();
  // The json export is pretty-printed with two-space indents and lists the newest row, id 2,
  // first.
  EXPECT_TRUE(exported.starts_with("[\n  {\n    \"id\": 2,")) << exported;
  EXPECT_EQ(json::parse(exported).size(), 2u);

  // Once signed out, each export and listing answers empty rather than failing.
  sign_out();
  EXPECT_EQ(result_of("export_history", {{"format", "json"}}), "[]");
  EXPECT_EQ(result_of("export_history", {{"format", "md"}}), "");
  EXPECT_EQ(result_of("list_history", {{"limit", 10}, {"offset", 0}}), json::array());
}

TEST_F(StoreCommandsTest, ADamagedRowsBytesDoNotHideTheHistory) {
  // Text bytes that are not UTF-8 (a damaged file, another program's write) in one row.
  add_take(100, "intact", 1);
  // \xC3 starts a two-byte sequence that a space cuts short, and \xFF never begins one. Neither is
  // valid UTF-8.
  add_take(200, "cut \xC3 and \xFF bytes", 4);
  auto rows = invoke("list_history", {{"limit", 10}, {"offset", 0}}).get();
  ASSERT_TRUE(rows.ok) << rows.json;
  auto list = json::parse(rows.json);
  ASSERT_EQ(list.size(), 2u);
  // Each invalid byte becomes U+FFFD in the listing. The damaged row, being newer, comes first.
  EXPECT_EQ(list[0]["polished_text"], "cut \uFFFD and \uFFFD bytes");
  EXPECT_EQ(list[1]["polished_text"], "intact");
  for (const char* format : {"md", "txt", "json"}) {
    auto exported = invoke("export_history", {{"format", format}}).get();
    EXPECT_TRUE(exported.ok) << format << ": " << exported.json;
    // Every format still succeeds and still carries the intact row.
    EXPECT_NE(exported.json.find("intact"), std::string::npos) << format;
  }
}

TEST_F(StoreCommandsTest, ClearHistoryRemovesOnlyTheAccountsRowsSoftDeletedIncluded) {
  add_take(10, "mine", 1);
  add_take(11, "mine, deleted", 1, 0, 1000, "ada@example.com", true);
  add_take(12, "someone else's", 1, 0, 1000, "bob@example.com");
  // Answers null and removes the account's live and soft-deleted rows, so only the other account's
  // row remains.
  EXPECT_EQ(result_of("clear_history"), nullptr);
  auto left = state->store->with_connection([](sorv_lib::db::Connection& conn) {
    auto st = conn.prepare("SELECT COUNT(*) FROM transcriptions");
    return *st->single_int64();
  });
  EXPECT_EQ(left, 1);
}

TEST_F(StoreCommandsTest, PreServerTotalsCountRowsBeforeTheCutoffSoftDeletedIncluded) {
  // Noon of 1970-01-02 UTC: the same local date in every time zone.
  const std::int64_t noon = 129600;
  add_take(noon, "a", 3, 0, 4000);  // no speech time: its duration counts
  add_take(noon + 60, "b", 5, 1500, 9000, "ada@example.com", true);
  add_take(noon + 120, "at the cutoff", 7, 100);
  add_take(noon + 30, "other account", 11, 100, 100, "bob@example.com");
  // The cutoff is exclusive and other accounts are ignored. Words 3 + 5 = 8. Speech is 4000
  // (duration, since speech was 0) + 1500 = 5500. The soft-deleted row counts, and both rows share
  // one date.
  auto totals = invoke("pre_server_totals", {{"cutoff", noon + 120}}).get().json;
  EXPECT_EQ(totals, R"({"words":8,"speech_ms":5500,"dates":["1970-01-02"]})");
  // A cutoff equal to the first row's timestamp excludes it too, giving zeros and no dates.
  EXPECT_EQ(result_of("pre_server_totals", {{"cutoff", noon}}),
            json::parse(R"({"words":0,"speech_ms":0,"dates":[]})"));
  sign_out();
  // Signed out, the totals are zero whatever the cutoff.
  EXPECT_EQ(result_of("pre_server_totals", {{"cutoff", 5000}}),
            json::parse(R"({"words":0,"speech_ms":0,"dates":[]})"));
}

TEST_F(StoreCommandsTest, GetStatsAnswersTheRecordInFieldOrder) {
  auto inv = invoke("get_stats");
  EXPECT_TRUE(inv.answered_at_once);
  // A fresh store answers zeros, with keys in the record's field order.
  EXPECT_EQ(inv.get().json, R"({"total_words":0,"today_words":0,"week_words":0,"month_words":0,)"
                            R"("total_count":0,"streak_days":0,"minutes_saved":0,"avg_wpm":0})");
}

TEST_F(StoreCommandsTest, SaveEditedResultJudgesTheTrimmedTexts) {
  auto id = add_take(10, "Hello there", 2);
  // The edited text is trimmed before comparing: "  Hello there\n" matches the polished text, so
  // the verdict is "unchanged".
  auto inv =
      invoke("save_edited_result",
             {{"id", id}, {"editedText", "  Hello there\n"}, {"polishedText", "Hello there"}});
  EXPECT_EQ(inv.value(), "unchanged");
  auto stored = result_of("list_history", {{"limit", 1}, {"offset", 0}})[0];
  // The stored edited text is the trimmed form.
  EXPECT_EQ(stored["edited_text"], "Hello there");
  EXPECT_EQ(stored["edited_status"], "unchanged");

  // Comparison is case-sensitive, so a lower-case first letter counts as an edit.
  EXPECT_EQ(result_of("save_edited_result",
                      {{"id", id}, {"editedText", "hello there"}, {"polishedText", "Hello there"}}),
            "edited");
  // An unknown row, or no account, is no failure.
  EXPECT_EQ(
      result_of("save_edited_result", {{"id", 999}, {"editedText", "x"}, {"polishedText", "y"}}),
      "edited");
  // Signed out, the verdict is still computed and answered, and here equal texts give "unchanged".
  sign_out();
  EXPECT_EQ(
      result_of("save_edited_result", {{"id", id}, {"editedText", "x"}, {"polishedText", "x"}}),
      "unchanged");

  // One event per stored verdict, with the words of each text (any white space separates).
  auto sent = telemetry_named("dictation.edit_capture");
  // Four verdicts so far, including the unknown row and the signed-out call, each sent one event.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].dump(), R"({"status":"unchanged","polished_words":2,"edited_words":2})");
  EXPECT_EQ(
      result_of("save_edited_result",
                {{"id", id}, {"editedText", " one\ttwo\u00a0three "}, {"polishedText", "one two"}}),
      "edited");
  EXPECT_EQ(telemetry_named("dictation.edit_capture").back().dump(),
            R"({"status":"edited","polished_words":2,"edited_words":3})");
}

// ---- snippets and dictionary --------------------------------------------------------------

TEST_F(StoreCommandsTest, SnippetsAreValidatedTrimmedAndScopedToTheAccount) {
  // The trigger is trimmed before the emptiness check, so a blank trigger is refused like an empty
  // expansion.
  EXPECT_EQ(error_of("create_snippet", {{"trigger", "   "}, {"expansion", "x"}}),
            "trigger and expansion required");
  EXPECT_EQ(error_of("create_snippet", {{"trigger", "sig"}, {"expansion", ""}}),
            "trigger and expansion required");
  // The trigger is stored as "sig". The single-space expansion passes, since only the trigger is
  // trimmed.
  auto id = result_of("create_snippet", {{"trigger", "  sig "}, {"expansion", " "}});
  ASSERT_TRUE(id.is_number_integer());
  // Triggers differ by case, so "SIG" is a second snippet. A repeated "sig" fails with a database
  // error.
  EXPECT_TRUE(
      result_of("create_snippet", {{"trigger", "SIG"}, {"expansion", "Best"}}).is_number_integer());
  auto dup = error_of("create_snippet", {{"trigger", "sig"}, {"expansion", "again"}});
  EXPECT_TRUE(dup.starts_with("db: ")) << dup;

  auto rows = result_of("list_snippets");
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> triggers{rows[0]["trigger"], rows[1]["trigger"]};
  EXPECT_EQ(triggers, (std::set<std::string>{"sig", "SIG"}));

  // Updating to a trigger the account already has fails and changes nothing.
  auto clash = error_of("update_snippet", {{"id", id}, {"trigger", "SIG"}, {"expansion", "x"}});
  EXPECT_TRUE(clash.starts_with("db: ")) << clash;
  // An update trims the trigger but keeps the expansion's spaces. An unknown id answers null like
  // a success.
  EXPECT_EQ(result_of("update_snippet", {{"id", id}, {"trigger", " sig2 "}, {"expansion", " y "}}),
            nullptr);
  EXPECT_EQ(result_of("update_snippet", {{"id", 999}, {"trigger", "z"}, {"expansion", "z"}}),
            nullptr);
  bool found = false;
  for (const auto& row : result_of("list_snippets")) {
    if (row["id"] == id) {
      found = true;
      EXPECT_EQ(row["trigger"], "sig2");
      EXPECT_EQ(row["expansion"], " y ");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(result_of("delete_snippet", {{"id", id}}), nullptr);
  EXPECT_EQ(result_of("list_snippets").size(), 1u);

  // Signed out, listing is empty and creation is refused, while update and delete answer null.
  sign_out();
  EXPECT_EQ(result_of("list_snippets"), json::array());
  EXPECT_EQ(error_of("create_snippet", {{"trigger", "a"}, {"expansion", "b"}}),
            "no signed-in account");
  EXPECT_EQ(result_of("update_snippet", {{"id", 1}, {"trigger", "a"}, {"expansion", "b"}}),
            nullptr);
  EXPECT_EQ(result_of("delete_snippet", {{"id", 1}}), nullptr);
}

TEST_F(StoreCommandsTest, DictionaryEntriesAreTrimmedAndListedByTerm) {
  // Dictionary fields are both trimmed before the check, so a blank replacement is refused.
  EXPECT_EQ(error_of("create_dict_entry", {{"term", "x"}, {"replacement", " "}}),
            "term and replacement required");
  auto id = result_of("create_dict_entry", {{"term", " zeta "}, {"replacement", " Z "}});
  result_of("create_dict_entry", {{"term", "alpha"}, {"replacement", "A"}});
  auto rows = invoke("list_dict").get().json;
  // Entries list sorted by term, so "alpha" precedes the earlier-created "zeta", with term,
  // replacement and created_at in that order.
  EXPECT_NE(rows.find(R"("term":"alpha","replacement":"A","created_at":)"), std::string::npos)
      << rows;
  auto list = json::parse(rows);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["term"], "alpha");
  // " Z " was stored trimmed.
  EXPECT_EQ(list[1]["replacement"], "Z");

  EXPECT_EQ(
      result_of("update_dict_entry", {{"id", id}, {"term", " omega "}, {"replacement", "O "}}),
      nullptr);
  // An update trims both fields and keeps the entry's created_at.
  EXPECT_EQ(result_of("list_dict")[1], (json{{"id", id},
                                             {"term", "omega"},
                                             {"replacement", "O"},
                                             {"created_at", list[1]["created_at"]}}));
  // Deleting an unknown id answers null. A string id is a type error.
  EXPECT_EQ(result_of("delete_dict_entry", {{"id", 12345}}), nullptr);
  EXPECT_EQ(error_of("delete_dict_entry", {{"id", "1"}}),
            "invalid args `id` for command `delete_dict_entry`: invalid type: string \"1\", "
            "expected i64");
}

TEST_F(StoreCommandsTest, EveryEditOfASignedInAccountStartsItsOwnPush) {
  std::atomic<int> pushes{0};
  // Counts each push the commands schedule.
  state->schedule_vocab_push = [&] { ++pushes; };
  auto snippet = result_of("create_snippet", {{"trigger", "sig"}, {"expansion", "x"}});
  result_of("update_snippet", {{"id", snippet}, {"trigger", "sig"}, {"expansion", "y"}});
  result_of("update_snippet", {{"id", 999}, {"trigger", "nope"}, {"expansion", "y"}});
  result_of("delete_dict_entry", {{"id", 999}});
  // Four pushes: the create, the update, the update of an unknown snippet and the delete of an
  // unknown entry.
  EXPECT_EQ(pushes.load(), 4);  // no debounce, unknown ids included
  // A failed edit starts none.
  EXPECT_EQ(error_of("create_snippet", {{"trigger", "sig"}, {"expansion", "z"}}).substr(0, 4),
            "db: ");
  EXPECT_EQ(pushes.load(), 4);
  // Without an account there is nothing to push to.
  sign_out();
  result_of("update_snippet", {{"id", snippet}, {"trigger", "a"}, {"expansion", "b"}});
  result_of("delete_snippet", {{"id", snippet}});
  EXPECT_EQ(pushes.load(), 4);
}

// ---- notes --------------------------------------------------------------------------------

TEST_F(StoreCommandsTest, NotesSaveAppendAndLoadTheDefaultSlot) {
  // Before any write, the default slot answers empty with revision 0.
  EXPECT_EQ(invoke("notes_load").get().json,
            R"({"body":"","base":"","revision":0,"slot":"default"})");
  // The addition is trimmed, and an empty body takes it as is.
  EXPECT_EQ(result_of("notes_append", {{"addition", "  first  "}})["body"], "first");
  EXPECT_EQ(result_of("notes_save", {{"body", "line\n"}})["body"], "line\n");
  // A blank addition leaves the body untouched.
  EXPECT_EQ(result_of("notes_append", {{"addition", " \t"}})["body"], "line\n");
  // Appending to a body puts the trimmed addition after a blank line: "line\n" plus "  more "
  // gives "line\n\nmore".
  EXPECT_EQ(result_of("notes_append", {{"addition", "  more "}})["body"], "line\n\nmore");
  EXPECT_EQ(result_of("notes_load")["body"], "line\n\nmore");
  // The third argument sends a bytes payload, which notes_save refuses for its body.
  auto bytes = invoke("notes_save", json::object(), true).get();
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(json::parse(bytes.json),
            "invalid args `body` for command `notes_save`: command notes_save expected a value "
            "for key body but the IPC call used a bytes payload");
  // Arguments that are not an object count as none: a command without arguments still runs.
  EXPECT_EQ(result_of("notes_load", json("x"))["slot"], "default");
  EXPECT_EQ(result_of("notes_load", json::array({1}))["slot"], "default");
  EXPECT_EQ(error_of("notes_save", json::object()),
            "invalid args `body` for command `notes_save`: command notes_save missing required "
            "key body");
}

TEST_F(StoreCommandsTest, NoteSlotsAreCreatedListedAndClearedTogether) {
  // Saving to a named slot creates it and answers its record, at revision 0.
  auto saved = result_of("notes_save_slot", {{"slot", "work"}, {"body", "todo"}});
  EXPECT_EQ(saved, json::parse(R"({"body":"todo","base":"","revision":0,"slot":"work"})"));
  // An empty slot name is kept as sent rather than mapped to the default slot.
  EXPECT_EQ(result_of("notes_load_slot", {{"slot", ""}}),
            json::parse(R"({"body":"","base":"","revision":0,"slot":""})"));

  // New slot names derive from the fixture clock, so advancing it 1 ms gives a distinct second
  // name.
  auto first = result_of("notes_new");
  mem.clock->advance(std::chrono::milliseconds(1));
  auto second = result_of("notes_new");
  EXPECT_EQ(first["slot"], "n-1700000000000-000000000");
  EXPECT_EQ(second["slot"], "n-1700000000001-001000000");
  // The work slot plus the two new ones; loading the empty slot stored nothing.
  EXPECT_EQ(result_of("notes_list").size(), 3u);

  // Clearing answers the emptied default slot.
  EXPECT_EQ(result_of("notes_clear"),
            json::parse(R"({"body":"","base":"","revision":0,"slot":"default"})"));
  // The first note stays, emptied, so that the next sync empties it on the account too.
  EXPECT_EQ(result_of("notes_list"),
            json::parse(R"([{"body":"","base":"","revision":0,"slot":"default"}])"));
}

TEST_F(StoreCommandsTest, SignedOutNotesAreAnsweredButNotStored) {
  // Signed out, a save echoes its record in the default slot but stores nothing: the next load is
  // empty and the list has no slots.
  sign_out();
  EXPECT_EQ(result_of("notes_save", {{"body", "draft"}}),
            json::parse(R"({"body":"draft","base":"","revision":0,"slot":"default"})"));
  // A named slot is not honoured without an account: the answer is for the default slot.
  EXPECT_EQ(result_of("notes_load_slot", {{"slot", "work"}})["slot"], "default");
  EXPECT_EQ(result_of("notes_load")["body"], "");
  EXPECT_EQ(result_of("notes_list"), json::array());
}

}  // namespace
