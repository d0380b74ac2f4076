/*
 * Tests post-edit detection, which decides whether the user changed dictated text after it was
 * delivered into a field by comparing a baseline reading with later readings. The pure helpers
 * normalize_spaces, post_edit_words and compare_post_edit are checked through tables of expected
 * verdicts. post_edit_thread is then driven with a scripted accessibility layer, a sleep that only
 * adds up time, a telemetry sink and a history row. The thread writes its verdict to that row's
 * edited_text and edited_status columns. ScriptedAccessibility gives each focused_element call a
 * fresh ScriptedElement holding a copy of the queued readings.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "dictation/post_edit.h"
#include "store/queries.h"
#include "unit/store/store_fixture.h"

namespace sorv_lib {
namespace {

using Edit = PostEditVerdict::Kind;

TEST(PostEdit, WordsAndSpaces) {
  // Tabs, newlines and the no-break space all collapse to single spaces, and both ends are
  // trimmed.
  EXPECT_EQ(normalize_spaces("  a\t b\n\u00a0c  "), "a b c");
  // Words are lowercased, punctuation and a lone "--" yield nothing, and non-ASCII letters and
  // digits stay inside their word.
  EXPECT_EQ(post_edit_words("Hello, WORLD! -- (Ünïcode) 3rd"),
            (std::vector<std::string>{"hello", "world", "ünïcode", "3rd"}));
}

TEST(PostEdit, CompareTable) {
  const std::string sent = "please send the report today";
  const std::string before = "Dear Ann,\n";
  const std::string after = "\nThanks, Bob";
  struct Case {
    const char* name;
    std::string delivered;
    std::string baseline;
    std::string observed;
    PostEditVerdict expected;
  };
  // A verdict is kind, edited text, delivered word count and changed word count. Inserted words
  // change nothing ("words added"). "at the start" loses "please" and "today", giving 2 changed.
  // An empty verdict results when the delivered text is missing from the baseline, an anchor
  // around it is gone, or it has no words.
  const Case cases[] = {
      {"untouched",
       sent,
       before + sent + after,
       before + sent + after,
       {Edit::Unchanged, "", 5, 0}},
      {"one word replaced",
       sent,
       before + sent + after,
       before + "please send the summary today" + after,
       {Edit::Edited, "please send the summary today", 5, 1}},
      {"case and punctuation only",
       sent,
       before + sent + after,
       before + "Please send the report, today." + after,
       {Edit::Unchanged, "", 5, 0}},
      {"white space differs",
       sent,
       before + sent + after,
       "Dear   Ann, please  send the\treport today Thanks,  Bob",
       {Edit::Unchanged, "", 5, 0}},
      {"words added",
       sent,
       before + sent,
       before + "please do send the report today now",
       {Edit::Unchanged, "", 5, 0}},
      {"text after is blank: the passage runs to the end",
       sent,
       before + sent + "   ",
       before + "please send it today",
       {Edit::Edited, "please send it today", 5, 2}},
      {"at the start of the field",
       sent,
       sent + after,
       "send the report" + after,
       {Edit::Edited, "send the report", 5, 2}},
      {"not in the baseline", sent, before + after, before + sent, {}},
      {"anchor before gone", sent, before + sent + after, "Hi Ann, please send" + after, {}},
      {"anchor after gone", sent, before + sent + after, before + "please send", {}},
      {"nothing to compare", " ... ", before + " ... " + after, before + after, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_post_edit(c.delivered, c.baseline, c.observed), c.expected) << c.name;
  }
}

// With 700 delivered words only the first 600 are compared, so the change at word 650 is never
// seen. The 100 uncompared words still count as changed: 700 − 600 = 100.
TEST(PostEdit, LongDeliveriesCountOnlyTheirFirst600Words) {
  std::string text;
  std::string edited;
  for (int i = 0; i < 700; ++i) {
    text += "w" + std::to_string(i) + " ";
    edited += i == 650 ? "changed " : "w" + std::to_string(i) + " ";
  }
  // Past the 600 compared words every delivered word counts as changed.
  const auto verdict = compare_post_edit(text, "x " + text + " y", "x " + edited + " y");
  EXPECT_EQ(verdict.kind, Edit::Edited);
  EXPECT_EQ(verdict.words, 700u);
  EXPECT_EQ(verdict.changed, 100u);
}

// A focused field whose text the test scripts reading by reading.
class ScriptedElement final : public platform::FocusedElement {
 public:
  ScriptedElement(std::deque<std::optional<std::string>> texts, std::optional<bool> password)
      : texts_(std::move(texts)), password_(password) {}
  std::string class_name() override { return ""; }
  std::string name() override { return ""; }
  std::optional<bool> is_password() override { return password_; }
  std::optional<bool> pressed_by_keys() override { return false; }
  std::optional<platform::TextBeforeCaret> text_before_caret(int) override { return {}; }
  // Asserts the 50,000-character read cap. It pops only while more than one reading remains, so
  // the last reading repeats; an empty script reads as nullopt.
  std::optional<std::string> field_text(int max_chars) override {
    EXPECT_EQ(max_chars, 50'000);
    if (texts_.empty()) return std::nullopt;
    auto t = texts_.front();
    if (texts_.size() > 1) texts_.pop_front();
    return t;
  }

 private:
  std::deque<std::optional<std::string>> texts_;
  std::optional<bool> password_;
};

class ScriptedAccessibility final : public platform::Accessibility {
 public:
  std::deque<std::optional<std::string>> texts;
  std::optional<bool> password = false;
  bool has_element = true;
  // Each call copies texts, so a new element replays the script from its first reading.
  std::unique_ptr<platform::FocusedElement> focused_element(int) override {
    if (!has_element) return nullptr;
    return std::make_unique<ScriptedElement>(texts, password);
  }
};

class PostEditThread : public sorv_test::StoreTest {
 protected:
  // Telemetry and sleep are replaced so the thread runs without real waits: each sleep only adds
  // to slept.
  void SetUp() override {
    StoreTest::SetUp();
    store->set_user_key("a@example.com");
    row = add_history({});
    deps.accessibility = access;
    deps.store = store;
    deps.telemetry = [this](const std::string& name, nlohmann::ordered_json props) {
      events.emplace_back(name, std::move(props));
    };
    deps.sleep = [this](std::chrono::milliseconds d) { slept += d; };
  }
  // Returns the newest history row, or nullopt when there is none.
  std::optional<Transcription> stored() {
    auto rows = recent_history_page(*store, 1, 0);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  std::shared_ptr<ScriptedAccessibility> access = std::make_shared<ScriptedAccessibility>();
  PostEditDeps deps;
  int64_t row = 0;
  std::chrono::milliseconds slept{0};
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

TEST_F(PostEditThread, VerdictsReachTheRowAndTelemetry) {
  const std::string sent = "one two three four five";
  struct Case {
    const char* name;
    std::deque<std::optional<std::string>> texts;  // baseline, then the readings
    const char* status;
    int words;
    int changed;
    std::optional<std::string> edited_text;
    std::optional<std::string> edited_status;
  };
  const Case cases[] = {
      {"untouched for 8 s", {"A " + sent + " B"}, "unchanged", 5, 0, std::nullopt, "unchanged"},
      {"one word replaced",
       {"A " + sent + " B", "A " + sent + " B", "A one two 3 four five B"},
       "edited",
       5,
       1,
       "one two 3 four five",
       "edited"},
      // Cleared after 3 s: the readings end there and the last non-empty verdict stands.
      {"field cleared",
       {"A " + sent + " B", "A one 2 three four five B", "A one 2 three four five B", "",
        "A " + sent + " B"},
       "edited",
       5,
       1,
       "one 2 three four five",
       "edited"},
      // Unreadable after the baseline: nothing stored, "unreadable" with 0 words.
      {"no reading after the baseline",
       {"A " + sent + " B", std::nullopt},
       "unreadable",
       0,
       0,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same row serves every case, so its edited columns are reset before each run.
    store->with_connection([&](db::Connection& conn) {
      auto st = conn.prepare("UPDATE transcriptions SET edited_text = NULL, edited_status = NULL");
      ASSERT_TRUE(st && st->run());
    });
    events.clear();
    slept = {};
    access->texts = c.texts;
    post_edit_thread(deps, sent, row);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "quality.post_edit");
    EXPECT_EQ(
        events[0].second.dump(),
        nlohmann::ordered_json({{"status", c.status}, {"words", c.words}, {"changed", c.changed}})
            .dump());
    auto t = stored();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->edited_text, c.edited_text);
    EXPECT_EQ(t->edited_status, c.edited_status);
  }
  // At most 0.7 s and eight readings a second apart.
  access->texts = {"A " + sent + " B"};
  slept = {};
  post_edit_thread(deps, sent, row);
  // 700 ms before the first reading plus eight 1000 ms gaps gives 8700 ms.
  EXPECT_EQ(slept, std::chrono::milliseconds(8700));
}

// In each case the thread emits no telemetry, whether the element is missing, a password field,
// unable to report password status, or without text.
TEST_F(PostEditThread, NothingIsReadOrSentWithoutAReadableField) {
  struct Case {
    const char* name;
    bool element;
    std::optional<bool> password;
    std::deque<std::optional<std::string>> texts;
  };
  const Case cases[] = {
      {"no focused element", false, false, {"x"}},
      {"password field", true, true, {"secret"}},
      {"password query fails", true, std::nullopt, {"x"}},
      {"no text at all", true, false, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    access->has_element = c.element;
    access->password = c.password;
    access->texts = c.texts;
    post_edit_thread(deps, "x", row);
    EXPECT_TRUE(events.empty());
  }
}

}  // namespace
}  // namespace sorv_lib
