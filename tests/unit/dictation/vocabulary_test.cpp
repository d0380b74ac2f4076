#include <gtest/gtest.h>

#include "dictation/vocabulary.h"
#include "store/queries.h"
#include "unit/store/store_fixture.h"

namespace sorv_lib {
namespace {

TEST(Vocabulary, ReplaceWholeWords) {
  struct Case {
    const char* text;
    const char* term;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"Gonna go", "gonna", "going to", "Going to go"},
      {"I'm gonna go", "gonna", "going to", "I'm going to go"},
      {"gonnabe gonna", "gonna", "going to", "gonnabe going to"},
      {"GONNA now", "gonna", "going to", "Going to now"},  // only the first letter's case
      {"she said ai is here", "ai", "AI", "she said AI is here"},
      {"said", "ai", "AI", "said"},                         // boundaries on both sides
      {"um so um", "um", "", " so "},                       // removed, spaces kept
      {"at 9 a.m. sharp", "a.m.", "AM", "at 9 AM sharp"},  // punctuation in the term
      {"hello hello", "hello", "hello hello", "hello hello hello hello"},  // never rescanned
      {"aaa", "aa", "b", "aaa"},                            // aa must end at a boundary
      {"x-ray x2", "x", "y", "y-ray x2"},                  // a digit is part of a word
      {"Straße strasse", "straße", "Strasse", "Strasse strasse"},
      {"Élan élan", "élan", "verve", "Verve verve"},       // Unicode capital carried over
      {"ÉLAN", "élan", "ßx", "SSx"},                       // upper case of ß is two letters
      {"cafe café", "café", "coffee", "cafe coffee"},
      {"日本 語", "日本", "Japan", "Japan 語"},
      {"text", "", "x", "text"},                           // empty term changes nothing
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_whole_words(c.text, c.term, c.replacement), c.expected)
        << c.text << " / " << c.term;
  }
}

class ApplyVocabulary : public sorv_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store->set_user_key("a@example.com");
  }
  int64_t uses(int64_t id) {
    return scalar("SELECT uses FROM snippets WHERE id = " + std::to_string(id));
  }
};

TEST_F(ApplyVocabulary, DictionaryThenSnippetsWithOneUsePerTake) {
  ASSERT_TRUE(insert_dictionary_row(*store, "teh", "the"));
  ASSERT_TRUE(insert_dictionary_row(*store, "sorvanell", "Sorvanel"));
  const auto address = insert_snippet_row(*store, "the address", "1 Main Street, Springfield");
  const auto sig = insert_snippet_row(*store, "my sig", "Best, Ann");
  const auto unused = insert_snippet_row(*store, "never said", "nothing");
  ASSERT_TRUE(address && sig && unused);

  // The dictionary's output feeds the snippets; a trigger found three times counts once.
  EXPECT_EQ(apply_vocabulary(*store, "Send teh address to sorvanell. my sig, my sig, my sig"),
            "Send 1 Main Street, Springfield to Sorvanel. Best, Ann, Best, Ann, Best, Ann");
  EXPECT_EQ(uses(*address), 1);
  EXPECT_EQ(uses(*sig), 1);
  EXPECT_EQ(uses(*unused), 0);

  // Uses order the snippets: the most used expands first.
  ASSERT_TRUE(insert_snippet_row(*store, "my", "MY"));
  EXPECT_EQ(apply_vocabulary(*store, "my sig"), "Best, Ann");
}

TEST_F(ApplyVocabulary, WithoutAnAccountTheTextIsUnchanged) {
  ASSERT_TRUE(insert_dictionary_row(*store, "teh", "the"));
  store->set_user_key(std::nullopt);
  EXPECT_EQ(apply_vocabulary(*store, "teh cat"), "teh cat");
}

TEST_F(ApplyVocabulary, AStoredEmptyTermChangesNothing) {
  store->with_connection([](db::Connection& conn) {
    auto st = conn.prepare(
        "INSERT INTO dictionary (term, replacement, created_at, user_key) "
        "VALUES ('', 'x', 0, 'a@example.com')");
    ASSERT_TRUE(st && st->run());
  });
  EXPECT_EQ(apply_vocabulary(*store, "a b"), "a b");
}

}  // namespace
}  // namespace sorv_lib
