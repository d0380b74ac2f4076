/*
 * Tests the history query helpers and the MCP tools that read a real history store. The first
 * three tests call pure functions: language-filter normalisation, LIKE-pattern escaping, and the
 * building of the search statement with numbered placeholders. The ToolsOnStoreTest fixture opens
 * a store in a temporary folder with a fake clock and scopes it to one user key. It then builds
 * the tool router on that store, seeds rows with raw SQL through exec, and drives tools through
 * call_tool. Each test checks either the first text block of the reply or the JSON-RPC error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/framing.h"
#include "mcp/history_query.h"
#include "mcp/tools.h"
#include "platform/memory/fake_clock.h"
#include "store/history_store.h"
#include "support/test_support.h"

namespace mcp = sorv_lib::mcp;
using mcp::ojson;

// nullopt means no filter, while a blank string gives an empty list. Input is trimmed and
// lowercased, including non-ASCII letters ("ÉS" becomes "és"). Region forms keep their full tag
// and add the base code, and the expected lists are in sorted order, so "en-US" gives en, en-us,
// english.
TEST(HistoryQueryTest, LanguageFilter) {
  using List = std::vector<std::string>;
  const struct {
    std::optional<std::string> in;
    std::optional<List> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", List{}},
      {"en-US", List{"en", "en-us", "english"}},
      {"English", List{"en", "english"}},
      {"pt_BR", List{"portuguese", "pt", "pt_br"}},
      {" Klingon ", List{"klingon"}},
      {"ÉS", List{"és"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::normalize_language_filter(c.in), c.out) << c.in.value_or("<none>");
  }
}

// The text is wrapped in % on both sides, and %, _ and backslash are each prefixed with a
// backslash to match the ESCAPE '\' clause. Surrounding spaces are kept, so " x " becomes "% x %".
TEST(HistoryQueryTest, LikePatternEscapesWildcards) {
  EXPECT_EQ(mcp::like_pattern("50%"), "%50\\%%");
  EXPECT_EQ(mcp::like_pattern("a_b\\c"), "%a\\_b\\\\c%");
  EXPECT_EQ(mcp::like_pattern(" x "), "% x %");
}

// Placeholders are numbered in clause order: user key, then the query bound twice (?2 polished, ?3
// raw), then from/to, language values, window title, limit and offset. The four language entries
// bind only three values, ?6 to ?8. The checks pin the first as "en" and the last as "fr", so the
// blank entry adds nothing.
TEST(HistoryQueryTest, PlaceholdersFollowTheClauses) {
  mcp::HistoryFilter f;
  f.from = 10;
  f.to = 20;
  f.languages = {" EN ", "", "english", "Fr"};
  f.query = "q";
  f.window_title = "w";
  f.limit = 21;
  auto s = mcp::search_statement("key", f);
  EXPECT_TRUE(s.sql.ends_with(
      "FROM transcriptions WHERE user_key = ?1 AND deleted_at IS NULL AND (polished_text LIKE ?2 "
      "ESCAPE '\\' OR raw_text LIKE ?3 ESCAPE '\\') AND timestamp >= ?4 AND timestamp <= ?5 AND "
      "LOWER(language) IN (?6, ?7, ?8) AND app_context LIKE ?9 ESCAPE '\\' ORDER BY timestamp "
      "DESC LIMIT ?10 OFFSET ?11"))
      << s.sql;
  // is_text, texts and numbers are indexed by placeholder number minus one, so texts[0] is ?1 and
  // numbers[9] is ?10.
  ASSERT_EQ(s.is_text.size(), 11u);
  EXPECT_EQ(s.texts[0], "key");
  EXPECT_EQ(s.texts[1], "%q%");
  EXPECT_EQ(s.texts[5], "en");
  EXPECT_EQ(s.texts[7], "fr");
  // LIMIT binds the requested value unchanged here (21). The 1 to 100 clamp seen in LimitRule is
  // not applied by search_statement.
  EXPECT_EQ(s.numbers[9], 21);

  // A whitespace-only query and an empty window title add no clauses. Only the user key, limit and
  // offset remain: 3 placeholders.
  mcp::HistoryFilter blank;
  blank.query = "  ";
  blank.window_title = "";
  EXPECT_EQ(mcp::search_statement("key", blank).is_text.size(), 3u);
}

namespace {

// A real database in a temporary folder, scoped to one account, with the tool table.
class ToolsOnStoreTest : public ::testing::Test {
 protected:
  sorv_test::TempDir dir;
  // The wall time is fixed at 1790000000 seconds so that the default statistics window can be
  // computed exactly in StatisticsWindowDefaultsAndRefusals.
  std::shared_ptr<sorv_lib::platform::FakeClock> clock =
      std::make_shared<sorv_lib::platform::FakeClock>(
          sorv_lib::platform::WallTime(std::chrono::seconds(1790000000)));
  std::shared_ptr<sorv_lib::HistoryStore> store;
  mcp::McpHandler handler;

  // The user key is set on the store before the router is built, and the router gets the same key.
  // NoAccountMeansNothingFound clears it afterwards to show that tools then see no rows.
  void SetUp() override {
    auto opened = sorv_lib::open_history_store(dir.path(), clock);
    ASSERT_TRUE(opened.has_value());
    store = *opened;
    store->set_user_key("me@example.com");
    handler = mcp::build_tool_router(store, dir / "settings.json", "me@example.com");
  }

  // Runs raw SQL on the store's own connection. ASSERT_TRUE inside the lambda returns only from
  // the lambda, but the failure and the database error text are still recorded.
  void exec(const std::string& sql) {
    store->with_connection([&](sorv_lib::db::Connection& c) {
      auto r = c.execute_batch(sql.c_str());
      ASSERT_TRUE(r.has_value()) << sorv_lib::fmt_app_error(r.error());
    });
  }

  // One transaction wraps all inserts. Row i gets timestamp 1780000000+i, raw 'r{i}', polished
  // 't{i}', language 'english', app 'Mail' and word_count 2. In a fresh table the ids run from 1
  // to count, which LimitRule's "id > 20" delete depends on. The user value is pasted into the SQL
  // unquoted-escaped.
  void add_rows(int count, const std::string& user = "me@example.com") {
    exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      exec(fmt::format(
          "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, "
          "app_context, duration_ms, speech_ms, word_count, user_key) VALUES ({}, 'r{}', 't{}', "
          "'english', 'Mail', 1000, 900, 2, '{}')",
          1780000000 + i, i, i, user));
    }
    exec("COMMIT");
  }

  // Builds the tools/call params shape and returns the first content block's text. An RPC error is
  // passed through unchanged so that tests can check its code and message.
  mcp::RpcResult<std::string> call(const std::string& tool, ojson args = ojson::object()) {
    auto r = mcp::call_tool(handler, ojson{{"name", tool}, {"arguments", std::move(args)}});
    if (!r) return std::unexpected(r.error());
    return (*r)["content"][0]["text"].get<std::string>();
  }

  // Counts the opening tags of rendered entries by restarting the search one character past each
  // hit. For example, two "<snippet " blocks give 2.
  static size_t blocks(const std::string& text, const char* tag = "<dictation ") {
    size_t n = 0;
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++n;
    return n;
  }
};

}  // namespace

// With 120 rows, no limit shows 20, limit 0 is raised to 1, and 500 is capped at 100. The footer
// says "more available" while rows remain. After deleting down to exactly 20 rows, a limit of 20
// gives the plain "20 dictation(s):" line instead.
TEST_F(ToolsOnStoreTest, LimitRule) {
  add_rows(120);
  const struct {
    ojson args;
    size_t shown;
    const char* count_line;
  } cases[] = {
      {ojson::object(), 20, "\n\n20 dictation(s), more available"},
      {{{"limit", 0}}, 1, "\n\n1 dictation(s), more available"},
      {{{"limit", 500}}, 100, "\n\n100 dictation(s), more available"},
  };
  for (const auto& c : cases) {
    auto text = call("list_recent_dictations", c.args);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(blocks(*text), c.shown) << c.args.dump();
    EXPECT_NE(text->find(c.count_line), std::string::npos) << c.args.dump();
  }
  exec("DELETE FROM transcriptions WHERE id > 20");
  auto exact = call("search_dictations", {{"limit", 20}});
  EXPECT_NE(exact->find("\n\n20 dictation(s):\n"), std::string::npos);
}

TEST_F(ToolsOnStoreTest, NoAccountMeansNothingFound) {
  add_rows(3);
  store->set_user_key(std::nullopt);
  EXPECT_EQ(call("list_recent_dictations").value(),
            "This account has no dictation history on this computer yet.");
  EXPECT_EQ(call("get_dictation", {{"dictation_id", 1}}).value(),
            "No dictation with id 1 in this account's history.");
  EXPECT_EQ(call("delete_dictation", {{"dictation_id", 1}}).value(),
            "No dictation with id 1 is currently listed in this account's history.");
  EXPECT_EQ(call("get_vocabulary").value(), "This account has no custom dictionary terms saved.");
}

TEST_F(ToolsOnStoreTest, StoreFailureIsAnInternalError) {
  add_rows(1);
  // Dropping snippets and renaming word_count makes the queries of all four tools fail at the
  // database level.
  exec("DROP TABLE snippets; ALTER TABLE transcriptions RENAME COLUMN word_count TO words");
  for (const char* tool :
       {"search_dictations", "get_corrections", "get_dictation_stats", "get_snippets"}) {
    auto r = call(tool);
    ASSERT_FALSE(r.has_value()) << tool;
    // -32603 is the JSON-RPC internal-error code. The message carries the store's "db: " error
    // text after a fixed prefix.
    EXPECT_EQ(r.error().code, -32603);
    EXPECT_TRUE(r.error().message.starts_with("Sorvanel history database error: db: "))
        << r.error().message;
  }
}

// Snippets are given uses 20-i, so t0 is the most used and is listed first. Only two of the twenty
// bodies fit within the response budget, yet the count line still reports all 20, and the footer
// counts the 18 left out. The 2000 short dictionary terms all fit, and an empty search string
// gives the same output as no search.
TEST_F(ToolsOnStoreTest, SnippetBudgetAndLongDictionary) {
  exec("BEGIN");
  for (int i = 0; i < 20; ++i) {
    exec(fmt::format(
        "INSERT INTO snippets (trigger, expansion, uses, created_at, updated_at, user_key) "
        "VALUES ('t{}', '{}', {}, 1, 1, 'me@example.com')",
        i, std::string(4000, '&'), 20 - i));  // each block well over 20 KB once escaped
  }
  for (int i = 0; i < 2000; ++i) {
    exec(
        fmt::format("INSERT INTO dictionary (term, replacement, created_at, user_key) VALUES "
                    "('term{:04}', 'r', 1, 'me@example.com')",
                    i));
  }
  exec("COMMIT");
  auto snippets = call("get_snippets").value();
  EXPECT_NE(snippets.find("\n\n20 snippet(s):\n"), std::string::npos);
  EXPECT_EQ(blocks(snippets, "<snippet "), 2u);
  EXPECT_TRUE(
      snippets.ends_with("\n[18 further snippet(s) omitted to stay within the response "
                         "size limit — use the search parameter to narrow the list.]\n"));
  EXPECT_NE(snippets.find("trigger (used 20 time(s)): t0\n"), std::string::npos);

  auto terms = call("get_vocabulary").value();
  EXPECT_EQ(blocks(terms, "<term "), 2000u);
  EXPECT_NE(terms.find("\n\n2000 dictionary term(s):\n"), std::string::npos);
  EXPECT_EQ(call("get_vocabulary", {{"search", ""}}).value(), terms);
}

// A null from_date falls back to the default: now minus 2592000 s (30×86400), to now. The rows, at
// 1780000000 and 1780000001, lie before the start at 1787408000. So by_language is empty, while
// the lifetime totals still count both rows.
TEST_F(ToolsOnStoreTest, StatisticsWindowDefaultsAndRefusals) {
  add_rows(2);
  auto text = call("get_dictation_stats", {{"from_date", nullptr}});
  ASSERT_TRUE(text.has_value());
  auto answer = ojson::parse(*text);
  // 30 days before the fake "now" up to now, shown in UTC.
  EXPECT_EQ(answer["window"]["from"], mcp::format_utc_instant(1790000000 - 2592000));
  EXPECT_EQ(answer["window"]["to"], mcp::format_utc_instant(1790000000));
  EXPECT_EQ(answer["window"]["by_language"], ojson::array());
  EXPECT_EQ(answer["lifetime"]["dictations"], 2);

  // The default to_date is the fake now, so a from_date later than it is refused.
  auto future = call("get_dictation_stats", {{"from_date", "2030-01-01T00:00:00Z"}});
  ASSERT_FALSE(future.has_value());
  EXPECT_EQ(future.error().message, "from_date is after to_date — swap them or omit one.");
  // With both dates unparseable, only from_date is reported.
  auto both_bad = call("get_dictation_stats", {{"from_date", "x"}, {"to_date", "y"}});
  EXPECT_EQ(both_bad.error().message,
            "from_date must be a date like 2026-08-01 or an RFC3339 timestamp; got \"x\"");

  // Equal words in three languages: each rounds to 33.
  exec("UPDATE transcriptions SET language = 'french' WHERE id = 2");
  // This third row reuses timestamp 1780000000 and gets id 3. The three rows then hold 2 words
  // each in english, french and German, so each share is 1/3 of the words, shown as 33; the three
  // rounded shares add up to 99.
  add_rows(1);
  exec("UPDATE transcriptions SET language = 'German' WHERE id = 3");
  auto shares = ojson::parse(call("get_dictation_stats", {{"from_date", "2020-01-01"}}).value());
  for (const auto& row : shares["window"]["by_language"]) EXPECT_EQ(row["share_of_words_pct"], 33);
}

// A missing settings file gives -32603 with the path and the OS error text. An empty file,
// non-JSON text, and JSON with a string "hotkey" each give the parse-error prefix instead.
TEST_F(ToolsOnStoreTest, FormattingSettingsErrors) {
  auto missing = call("get_formatting_settings");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, -32603);
  EXPECT_EQ(missing.error().message,
            fmt::format("could not read Sorvanel settings at {}: No such file or directory (os "
                        "error 2)",
                        (dir / "settings.json").string()));
  for (const char* bad : {"", "not json", "{\"hotkey\": \"x\"}"}) {
    sorv_test::write_file(dir / "settings.json", bad);
    auto r = call("get_formatting_settings");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("Sorvanel settings file could not be parsed: "))
        << r.error().message;
  }
}
