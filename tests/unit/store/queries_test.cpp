// History pages, dictionary and snippet lists with their inserts and deletes, edit marks and
// notes, each scoped to the active account.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "store/queries.h"
#include "unit/store/store_fixture.h"

using sorv_lib::fmt_app_error;
using sorv_lib::LocalNote;
using sorv_test::HistoryRow;
using sorv_test::StoreTest;

namespace {

class QueriesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store->set_user_key("a@example.com");
  }

  // Returns only the ids of one page, in the order the store gave them. On an error, the EXPECT
  // records the message and an empty list is returned, so the caller's comparison fails with a
  // readable diff rather than the test aborting.
  std::vector<int64_t> page_ids(int64_t limit, int64_t offset) {
    auto page = sorv_lib::recent_history_page(*store, limit, offset);
    EXPECT_TRUE(page) << fmt_app_error(page.error());
    std::vector<int64_t> ids;
    for (const auto& t : page.value_or(std::vector<sorv_lib::Transcription>{})) {
      ids.push_back(t.id);
    }
    return ids;
  }
};

}  // namespace

// Six rows but only three live rows of account a: 100, 200 and 300. The cases check that limit and
// offset count only those. Offset 3 equals the live count and gives an empty page, as does limit
// 0.
TEST_F(QueriesTest, HistoryPageIsTheAccountsLiveRowsNewestFirst) {
  int64_t oldest = add_history({.timestamp = 100});
  int64_t newest = add_history({.timestamp = 300});
  // The soft-deleted row's timestamp 250 lies between newest and middle. If deleted rows were not
  // filtered, it would show up second and shift every page after it.
  add_history({.timestamp = 250, .deleted_at = 400});
  int64_t middle = add_history({.timestamp = 200});
  // The rows of another account and of no account carry the highest timestamps. If scoping leaked,
  // they would head every page.
  add_history({.timestamp = 500, .user_key = "b@example.com"});
  add_history({.timestamp = 600, .user_key = std::nullopt});

  struct Case {
    int64_t limit, offset;
    std::vector<int64_t> ids;
  } cases[] = {
      {10, 0, {newest, middle, oldest}},
      {2, 0, {newest, middle}},
      {2, 1, {middle, oldest}},  // the soft-deleted row does not take a place
      {0, 0, {}},
      {10, 3, {}},
      {10, 50, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_ids(c.limit, c.offset), c.ids) << c.limit << "/" << c.offset;
  }

  store->set_user_key("B@example.com");
  EXPECT_EQ(page_ids(10, 0).size(), 1u);
}

// Takes that end within the same second share a timestamp: the later one is still the newest
// (paste-last pastes it), and pages neither repeat nor skip a row.
TEST_F(QueriesTest, HistoryRowsOfOneSecondComeNewestFirst) {
  // The three rows at 200 share a timestamp and differ only in insertion order. The expected lists
  // put the last inserted first, so ties go to the later row.
  int64_t earlier = add_history({.timestamp = 100});
  int64_t first = add_history({.timestamp = 200});
  int64_t second = add_history({.timestamp = 200});
  int64_t third = add_history({.timestamp = 200});

  struct Case {
    int64_t limit, offset;
    std::vector<int64_t> ids;
  } cases[] = {
      {10, 0, {third, second, first, earlier}},
      {1, 0, {third}},
      {1, 1, {second}},
      {1, 2, {first}},
      {2, 2, {first, earlier}},
  };
  // With limit 1, offsets 0, 1 and 2 return three different tied rows, and {2, 2} continues into
  // the older row. The order among equal timestamps is therefore the same on every call, which is
  // what keeps pages from repeating or skipping.
  for (const auto& c : cases) {
    EXPECT_EQ(page_ids(c.limit, c.offset), c.ids) << c.limit << "/" << c.offset;
  }
}

// The polished text holds quotes and a semicolon that read back unchanged, so the value is stored
// as data. The raw text, "en" and "Editor" in the expectation are the fixture's values for a row
// built from these fields.
TEST_F(QueriesTest, HistoryRowReadsEveryColumn) {
  int64_t id = add_history({.timestamp = 1234,
                            .polished_text = "It's \"quoted\"; DROP TABLE x;",
                            .duration_ms = 4500,
                            .speech_ms = 3100,
                            .word_count = 5});
  // set_edited_text fills the last two fields, which is why want ends with "Fixed." and "edited"
  // instead of empty values.
  ASSERT_TRUE(sorv_lib::set_edited_text(*store, id, "Fixed.", "edited"));
  auto page = sorv_lib::recent_history_page(*store, 1, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  sorv_lib::Transcription want{id,
                               1234,
                               "raw It's \"quoted\"; DROP TABLE x;",
                               "It's \"quoted\"; DROP TABLE x;",
                               "en",
                               "Editor",
                               4500,
                               3100,
                               5,
                               "Fixed.",
                               "edited"};
  // Comparing the whole struct checks that every column lands in the matching field, in order.
  EXPECT_EQ(page->front(), want);
}

// Writes non-numeric text into an integer column of one row out of two. The read must then fail as
// a whole instead of returning the readable row alone.
TEST_F(QueriesTest, UnreadableRowFailsTheWholeList) {
  add_history({.timestamp = 100});
  int64_t bad = add_history({.timestamp = 200});
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    auto st = conn.prepare("UPDATE transcriptions SET word_count = 'many' WHERE id = ?1");
    ASSERT_TRUE(st && st->bind(1, bad).run());
  });
  auto page = sorv_lib::recent_history_page(*store, 10, 0);
  ASSERT_FALSE(page);
  // Index 8 is word_count's position in the row as mapped: id, timestamp, raw, polished, language,
  // app context, duration, speech, word count.
  EXPECT_EQ(fmt_app_error(page.error()),
            "db: Invalid column type Text at index: 8, name: word_count");
}

TEST_F(QueriesTest, DictionaryRowsAreTrimmedScopedAndSortedByteWise) {
  // A fixed wall clock makes created_at exactly 1'700'000'123 in the expected entry.
  clock->set_wall(sorv_lib::platform::WallTime(std::chrono::seconds(1'700'000'123)));
  // Both the term and the replacement are trimmed: "  kube  " is stored as "kube" and "
  // Kubernetes\t" as "Kubernetes".
  auto id = sorv_lib::insert_dictionary_row(*store, "  kube  ", " Kubernetes\t");
  ASSERT_TRUE(id);
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store, "Zed", "zed"));
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store, "alpha", "Alpha"));
  store->set_user_key("b@example.com");
  // The same term under account b succeeds, and b's row does not appear in a's list below.
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store, "kube", "theirs"));
  store->set_user_key("a@example.com");

  auto rows = sorv_lib::dictionary_rows(*store);
  ASSERT_TRUE(rows);
  std::vector<std::string> terms;
  for (const auto& d : *rows) terms.push_back(d.term);
  // Byte-wise order puts 'Z' (0x5A) before 'a' (0x61).
  EXPECT_EQ(terms, (std::vector<std::string>{"Zed", "alpha", "kube"}));  // upper case first
  EXPECT_EQ(rows->back(), (sorv_lib::DictEntry{*id, "kube", "Kubernetes", 1'700'000'123}));

  // "kube " trims to "kube", which already exists for a. The insert fails with a Db error from the
  // UNIQUE constraint, and the list still has three rows.
  auto dup = sorv_lib::insert_dictionary_row(*store, "kube ", "again");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), sorv_lib::AppError::Kind::Db);
  EXPECT_NE(fmt_app_error(dup.error()).find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(sorv_lib::dictionary_rows(*store)->size(), 3u);
}

// Each set_now fixes the created and updated stamps of the next insert, so sig gets 1000, addr
// 2000 and tel 3000.
TEST_F(QueriesTest, SnippetsKeepTheExpansionAndSortByUseThenUpdate) {
  set_now(1000);
  // The trigger is trimmed but the expansion is kept byte for byte, surrounding spaces and newline
  // included.
  auto sig = sorv_lib::insert_snippet_row(*store, "  sig ", "  Best regards \n");
  ASSERT_TRUE(sig);
  set_now(2000);
  auto addr = sorv_lib::insert_snippet_row(*store, "addr", "1 Main St");
  set_now(3000);
  auto tel = sorv_lib::insert_snippet_row(*store, "tel", "555");
  ASSERT_TRUE(addr && tel);
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    // Raises addr's uses to 2 directly in the table, so the sort's first key decides.
    auto st = conn.prepare("UPDATE snippets SET uses = 2 WHERE id = ?1");
    ASSERT_TRUE(st && st->bind(1, *addr).run());
  });

  auto rows = sorv_lib::snippet_rows(*store);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, *addr);  // most used
  EXPECT_EQ((*rows)[1].id, *tel);   // equal uses: most recently updated first
  // sig is last: it has 0 uses, the same as tel, but an older update (1000 against 3000). Its
  // fields are id, trigger, expansion, uses, created and updated.
  EXPECT_EQ((*rows)[2], (sorv_lib::Snippet{*sig, "sig", "  Best regards \n", 0, 1000, 1000}));
}

TEST_F(QueriesTest, AClockBefore1970StampsZero) {
  set_now(-100);
  auto id = sorv_lib::insert_snippet_row(*store, "t", "e");
  ASSERT_TRUE(id);
  // With the clock at -100, the stamps add up to 0 rather than -200.
  EXPECT_EQ(scalar("SELECT created_at + updated_at FROM snippets"), 0);
}

// A delete under another account returns false and leaves the row in place. Deleting a row that is
// already gone also returns false.
TEST_F(QueriesTest, DeletesOnlyTouchTheAccountsRows) {
  auto term = sorv_lib::insert_dictionary_row(*store, "k8s", "Kubernetes");
  auto snippet = sorv_lib::insert_snippet_row(*store, "sig", "Regards");
  ASSERT_TRUE(term && snippet);

  store->set_user_key("b@example.com");
  EXPECT_EQ(sorv_lib::delete_dictionary_row(*store, *term), false);
  EXPECT_EQ(sorv_lib::delete_snippet_row(*store, *snippet), false);

  store->set_user_key("a@example.com");
  EXPECT_EQ(sorv_lib::delete_dictionary_row(*store, *term), true);
  EXPECT_EQ(sorv_lib::delete_snippet_row(*store, *snippet), true);
  EXPECT_EQ(sorv_lib::delete_snippet_row(*store, *snippet), false);
  // Both tables end empty, so the two true results did remove the rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM dictionary") + scalar("SELECT count(*) FROM snippets"), 0);
}

TEST_F(QueriesTest, EditMarksRespectTheAccountTheDeletionAndAnEarlierDecision) {
  int64_t open_row = add_history({});
  int64_t edited_row = add_history({});
  int64_t deleted_row = add_history({.deleted_at = 5});
  int64_t foreign_row = add_history({.user_key = "b@example.com"});
  // Reads both columns straight from the table, without account scoping, so it sees foreign and
  // deleted rows too.
  auto status_of = [&](int64_t id) {
    return store->with_connection([&](sorv_lib::db::Connection& conn) {
      auto st = conn.prepare("SELECT edited_status, edited_text FROM transcriptions WHERE id = ?1");
      st->bind(1, id);
      EXPECT_TRUE(st->step().value());
      return std::pair(st->optional_text(0).value(), st->optional_text(1).value());
    });
  };
  using Marks = std::pair<std::optional<std::string>, std::optional<std::string>>;

  ASSERT_TRUE(sorv_lib::set_edited_text(*store, edited_row, "Better.", "edited"));
  for (int64_t id : {open_row, edited_row, deleted_row, foreign_row}) {
    // set_edited_status marks only rows with no decision yet, so edited_row keeps "edited".
    // Deleted and foreign rows stay untouched, and the call still succeeds for them.
    ASSERT_TRUE(sorv_lib::set_edited_status(*store, id));
  }
  ASSERT_TRUE(sorv_lib::set_edited_text(*store, deleted_row, "x", "edited"));
  ASSERT_TRUE(sorv_lib::set_edited_text(*store, foreign_row, "x", "edited"));
  // An id that matches no row still counts as success; it simply changes nothing.
  ASSERT_TRUE(sorv_lib::set_edited_text(*store, 9999, "x", "edited"));  // no such row

  // set_edited_status writes "unchanged" and leaves edited_text null.
  EXPECT_EQ(status_of(open_row), Marks("unchanged", std::nullopt));
  EXPECT_EQ(status_of(edited_row), Marks("edited", "Better."));
  EXPECT_EQ(status_of(deleted_row), Marks(std::nullopt, std::nullopt));
  EXPECT_EQ(status_of(foreign_row), Marks(std::nullopt, std::nullopt));

  // A later correction overwrites both columns.
  ASSERT_TRUE(sorv_lib::set_edited_text(*store, open_row, "Same.", "unchanged"));
  EXPECT_EQ(status_of(open_row), Marks("unchanged", "Same."));
}

// An empty slot loads as an empty note that carries the requested slot name.
TEST_F(QueriesTest, NotesArePerAccountAndSlot) {
  EXPECT_EQ(*sorv_lib::load_note(*store, "n-1"), (LocalNote{"", "", 0, "n-1"}));

  set_now(1000);
  ASSERT_TRUE(sorv_lib::save_note(*store, {"first", "", 0, "n-1"}));
  set_now(2000);
  // A second save to the same slot replaces the first: one row remains, and its updated_at is the
  // clock of the later save, 2000.
  ASSERT_TRUE(sorv_lib::save_note(*store, {"second", "base", 3, "n-1"}));
  ASSERT_TRUE(sorv_lib::save_note(*store, {"main", "main", 1, sorv_lib::default_note_slot()}));
  EXPECT_EQ(*sorv_lib::load_note(*store, "n-1"), (LocalNote{"second", "base", 3, "n-1"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE slot = 'n-1'"), 1);
  EXPECT_EQ(scalar("SELECT updated_at FROM notes WHERE slot = 'n-1'"), 2000);

  store->set_user_key("b@example.com");
  EXPECT_EQ(*sorv_lib::load_note(*store, "n-1"), (LocalNote{"", "", 0, "n-1"}));
  ASSERT_TRUE(sorv_lib::save_note(*store, {"theirs", "", 0, "default"}));
  // delete_user_notes removes only the active account's notes. After it, b's "default" loads empty
  // again, while a's "default" note still reads "main" below.
  ASSERT_TRUE(sorv_lib::delete_user_notes(*store));
  EXPECT_EQ(*sorv_lib::load_note(*store, "default"), (LocalNote{"", "", 0, "default"}));

  store->set_user_key("a@example.com");
  EXPECT_EQ(sorv_lib::load_note(*store, "default")->body, "main");
}

// The query's column order is slot, body, base, revision. map_note_row puts them into LocalNote's
// order: body, base, revision, slot.
TEST_F(QueriesTest, NoteRowsMapFromTheNotesListColumns) {
  ASSERT_TRUE(sorv_lib::save_note(*store, {"b", "a", 4, "n-2"}));
  store->with_connection([](sorv_lib::db::Connection& conn) {
    auto st = conn.prepare("SELECT slot, body, base, revision FROM notes");
    ASSERT_TRUE(st && st->step().value());
    EXPECT_EQ(sorv_lib::map_note_row(*st).value(), (LocalNote{"b", "a", 4, "n-2"}));
  });
}

// The export writes rows without a JSON tree; its text must be the tree's, byte for byte, for
// every kind of text a dictation can hold and every indent.
TEST(HistoryJson, WrittenTextEqualsTheJsonTreeDump) {
  // The texts cover empty, escaped, control, multibyte, invalid and truncated byte sequences.
  const std::string texts[] = {
      "",
      "plain words",
      "a \"quoted\" back\\slash",
      std::string("nul \0 tab \t line\nfeed \r bell \x07 escape \x1b del \x7f", 45),
      "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x99 \xe6\x97\xa5\xe6\x9c\xac",
      "bad \xff byte, cut \xe2\x80 sequence, lone \x80",
      "ends in a cut sequence \xf0\x9f",
  };
  std::vector<sorv_lib::Transcription> rows;
  int64_t id = 1;
  for (const auto& text : texts) {
    // Every field derives from id. Timestamps start negative (-4 for id 1), edited_text is present
    // for odd ids and the status for ids not divisible by 3, so every null and non-null pairing
    // occurs.
    rows.push_back({id, -5 + id, text, text + "!", text, text, 1000 * id, 0, id,
                    id % 2 ? std::optional<std::string>(text) : std::nullopt,
                    id % 3 ? std::optional<std::string>("edited") : std::nullopt});
    ++id;
  }
  // The int64 extremes and negative counts check number formatting at the ends of the range.
  rows.push_back({INT64_MAX, INT64_MIN, "", "", "", "", -1, -2, -3, "", ""});
  // In nlohmann's dump, indent -1 is compact output and 0 adds newlines without spaces. The counts
  // 0, 1 and all rows cover the empty array, a single element and separators.
  for (int indent : {-1, 0, 2, 4}) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, rows.size()}) {
      const std::vector<sorv_lib::Transcription> some(rows.begin(), rows.begin() + count);
      auto tree = nlohmann::ordered_json::array();
      for (const auto& row : some) tree.push_back(sorv_lib::to_json(row));
      // The replace handler substitutes invalid UTF-8 instead of throwing, so the hand-written
      // export must make the same substitution.
      EXPECT_EQ(sorv_lib::serialize_history_entries(some, indent),
                tree.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
          << "indent " << indent << ", " << count << " rows";
    }
  }
}

// With no indent argument, the output is pretty-printed with two spaces. Keys follow the
// Transcription field order, and an absent edited_text becomes null.
TEST(HistoryJson, KeysInFieldOrderWithNullForAbsentTexts) {
  sorv_lib::Transcription t{7,    1700000000, "raw", "Polished",   "en",       "Mail",
                            3000, 0,          1,     std::nullopt, "unchanged"};
  EXPECT_EQ(sorv_lib::serialize_history_entries({t}),
            "[\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"timestamp\": 1700000000,\n"
            "    \"raw_text\": \"raw\",\n"
            "    \"polished_text\": \"Polished\",\n"
            "    \"language\": \"en\",\n"
            "    \"app_context\": \"Mail\",\n"
            "    \"duration_ms\": 3000,\n"
            "    \"speech_ms\": 0,\n"
            "    \"word_count\": 1,\n"
            "    \"edited_text\": null,\n"
            "    \"edited_status\": \"unchanged\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(sorv_lib::serialize_history_entries({}), "[]");
  t.raw_text = "bad \xff byte";
  // The invalid byte comes out as the replacement character's UTF-8 bytes instead of failing the
  // export.
  EXPECT_NE(sorv_lib::serialize_history_entries({t}, -1).find("bad \xef\xbf\xbd byte"),
            std::string::npos);

  // The compact dumps fix the key order of notes, snippets and dictionary entries.
  EXPECT_EQ(sorv_lib::to_json(sorv_lib::LocalNote{"b", "a", 2, "default"}).dump(),
            R"({"body":"b","base":"a","revision":2,"slot":"default"})");
  EXPECT_EQ(sorv_lib::to_json(sorv_lib::Snippet{1, "t", "e", 2, 3, 4}).dump(),
            R"({"id":1,"trigger":"t","expansion":"e","uses":2,"created_at":3,"updated_at":4})");
  EXPECT_EQ(sorv_lib::to_json(sorv_lib::DictEntry{1, "t", "r", 3}).dump(),
            R"({"id":1,"term":"t","replacement":"r","created_at":3})");
}
