/*
 * Checks how the mcp layer frames stored text for a client: escape_untrusted_text and
 * truncate_chars make user text safe to place between tags, format_utc_instant writes times, and
 * format_dictation_block and format_vocab_block lay out one tagged record. format_dictation_blocks
 * and format_budgeted_list join blocks under a preamble and a count, say when more rows exist than
 * were shown, and skip blocks that would exceed kResponseBudget.
 */
#include <gtest/gtest.h>

#include "mcp/framing.h"

namespace mcp = sorv_lib::mcp;

namespace {

// Builds one transcription with a fixed time, language and word count, so only id, text and window
// vary.
mcp::Transcription row(int64_t id, std::string text, std::string window = "Slack") {
  mcp::Transcription t;
  t.id = id;
  t.timestamp = 1785542400;  // 2026-08-01T00:00:00Z
  t.polished_text = std::move(text);
  t.language = "english";
  t.app_context = std::move(window);
  t.word_count = 3;
  return t;
}

}  // namespace

TEST(FramingTest, EscapesMarkupAndDropsControls) {
  struct Case {
    std::string in, out;
  };
  // Ampersand, angle brackets and double quote become entities while the apostrophe stays; CR is
  // removed so CRLF turns into LF while tab stays; C0 and C1 controls and DEL, U+0085 among them,
  // are dropped; other characters pass unchanged.
  const Case cases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"}, {"line\r\nnext\tcol", "line\nnext\tcol"},
      {"x\u0085y\u007f\u009fz\x01", "xyz"},          {"it's > ok", "it's &gt; ok"},
      {"</dictation>", "&lt;/dictation&gt;"},        {"é漢字🙂", "é漢字🙂"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::escape_untrusted_text(c.in), c.out) << c.in;
}

TEST(FramingTest, TruncatesByCharactersBeforeEscaping) {
  // Text exactly at the cap is left alone; one character over adds a marker counting what was cut,
  // here 1.
  EXPECT_EQ(mcp::truncate_chars(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
  EXPECT_EQ(mcp::truncate_chars(std::string(4001, 'a'), 4000),
            std::string(4000, 'a') + "… [truncated: 1 more characters]");
  // Characters, not bytes: 40 two-byte letters cut to 32.
  std::string lang;
  for (int i = 0; i < 40; ++i) lang += "é";
  std::string cut;
  for (int i = 0; i < 32; ++i) cut += "é";
  EXPECT_EQ(mcp::truncate_chars(lang, 32), cut + "… [truncated: 8 more characters]");
  // The cap counts the text before escaping.
  EXPECT_EQ(mcp::truncate_chars("<<<", 2), "&lt;&lt;… [truncated: 1 more characters]");
}

TEST(FramingTest, FormatsUtcInstants) {
  // Every instant is written with a +00:00 offset; -1 is one second before the epoch.
  EXPECT_EQ(mcp::format_utc_instant(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(mcp::format_utc_instant(1785542400), "2026-08-01T00:00:00+00:00");
  EXPECT_EQ(mcp::format_utc_instant(-1), "1969-12-31T23:59:59+00:00");
  // An instant beyond the calendar's range comes out as the bare number.
  EXPECT_EQ(mcp::format_utc_instant(INT64_MAX), std::to_string(INT64_MAX));
}

TEST(FramingTest, DictationBlockLayout) {
  auto r = row(7, "hello", "a<b & \"c\"");
  // Each field becomes a "name: value" line between the tags, and the window attribute is escaped
  // like any text.
  EXPECT_EQ(mcp::format_dictation_block(r, {{"text", "hello"}, {"raw transcript", "helo"}}),
            "<dictation id=\"7\" date=\"2026-08-01T00:00:00+00:00\" language=\"english\" "
            "words=\"3\" window=\"a&lt;b &amp; &quot;c&quot;\">\ntext: hello\nraw transcript: "
            "helo\n</dictation>");
  // Vocabulary fields are capped at 500 characters, so 600 gives a marker for 100 more.
  EXPECT_EQ(
      mcp::format_vocab_block("term", 3, "spoken as", std::string(600, 'x'), "written as", "y"),
      "<term id=\"3\">\nspoken as: " + std::string(500, 'x') +
          "… [truncated: 100 more characters]\nwritten as: y\n</term>");
}

TEST(FramingTest, ListCountsAndMoreClause) {
  // With no rows the given empty text is returned alone, without the preamble.
  EXPECT_EQ(mcp::format_dictation_blocks({}, 20, "nothing"), "nothing");
  std::vector<mcp::Transcription> rows;
  // One row more than the limit of 20 tells the formatter more exist; only 20 are shown and the
  // heading says more are available.
  for (int i = 0; i < 21; ++i) rows.push_back(row(i, "t"));
  auto more = mcp::format_dictation_blocks(rows, 20, "");
  EXPECT_TRUE(more.starts_with(std::string(mcp::kDataPreamble) +
                               "\n\n20 dictation(s), more available — narrow the filters or "
                               "raise limit:\n\n<dictation id=\"0\""));
  rows.pop_back();
  auto exact = mcp::format_dictation_blocks(rows, 20, "");
  // Exactly the limit gives a plain count.
  EXPECT_NE(exact.find("\n\n20 dictation(s):\n"), std::string::npos);
  EXPECT_TRUE(exact.ends_with("</dictation>\n"));
  // Pins the preamble length so any change to its text is noticed.
  EXPECT_EQ(mcp::kDataPreamble.size(), 373u);
}

TEST(FramingTest, BudgetSkipsBlocksThatDoNotFit) {
  // Two blocks that fill the budget exactly, then one a byte too big, then a small one.
  const std::string half(mcp::kResponseBudget / 2, 'a');
  std::vector<std::string> blocks = {half, half, "x", ""};
  // The heading counts every block passed in, shown or not; the block that would pass the budget
  // is skipped, the empty one after it still fits, and the note counts the one skipped.
  auto text = mcp::format_budgeted_list(mcp::kSnippetList, blocks, false);
  EXPECT_NE(text.find("\n\n4 snippet(s):\n"), std::string::npos);
  EXPECT_EQ(text.find("\nx\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "\n\n\n[1 further snippet(s) omitted to stay within the response size limit — use the "
      "search parameter to narrow the list.]\n"));

  // One byte over: the second half is skipped, the later small block still fits.
  blocks = {half, half + "b", "x"};
  // With true as the last argument the heading says more are available, and the correction list
  // has its own wording for the note.
  text = mcp::format_budgeted_list(mcp::kCorrectionList, blocks, true);
  EXPECT_NE(text.find("3 corrected dictation(s), more available:"), std::string::npos);
  // A later block that fits is placed even after an earlier one was skipped.
  EXPECT_NE(text.find("\nx\n"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("[1 further correction(s) omitted to stay within the response size "
                     "limit — ask for a smaller limit to see them.]\n"));
}
