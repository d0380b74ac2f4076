/*
 * Checks the PDF export of a meeting at three levels. The first is the text helpers that turn
 * UTF-8 into Windows-1252 and wrap lines by counting characters. The second is `layout_pdf`, whose
 * pages are lists of `PageOp` records inspected by kind, text, position, stroke and fill. The
 * third is the bytes from `export_pdf`, written to a temporary file and read back with qpdf,
 * pdfinfo, pdffonts and pdftotext. Every layout and export call gets a `FakeClock`, so the date
 * line in the header is the same on each run.
 */
#include "meeting/pdf.h"

#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/memory/fake_clock.h"
#include "support/command.h"
#include "unit/meeting/export_fixture.h"

namespace sorv_lib::meeting {
namespace {

using platform::FakeClock;
using sorv_test::fixture_meeting;
using sorv_test::run_command;
using sorv_test::shell_quote;

// Each case pairs a UTF-8 input with its expected output. Check-box glyphs become bracket text,
// while a tick with no fallback is removed along with one neighbouring space, as the cases with
// one to four spaces around it show.
TEST(PdfText, SanitizeKeepsWindows1252AndReplacesOrDropsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"déjà vu", "déjà vu"},
      {"e\u0301te\u0301", "été"},  // combined first
      {"ő ű", "o u"},              // accents the code page lacks are dropped
      {"ﬁne", "fine"},             // compatibility decomposition
      {"Привет", "??????"},
      {"日本", "??"},
      {"😀", ""},
      {"✓ Done", "Done"},
      {"x ✓ y", "x y"},
      {"x ✓", "x"},
      {"x  ✓  y", "x   y"},  // one of the four spaces goes
      {"A ☐ B", "A [ ] B"},
      {"☑ ☒", "[x] [x]"},
      {"a\u200Bb\u00ADc\uFEFF", "abc"},  // invisible characters vanish
      {"tab\there\nline\u00A0nbsp\u3000wide", "tab here line nbsp wide"},
      {"€ 5 ₹5 ₿", "€ 5 INR 5 BTC "},
      {"a → b ⇒ c ≠ d ≤ e", "a -> b => c != d <= e"},
      {"Łódź Đak ı", "Lódz Dak i"},
      {"“quoted” ‘single’ – — … • ™ Œ ž Ÿ", "“quoted” ‘single’ – — … • ™ Œ ž Ÿ"},
      {"x\u0007y", "xy"},  // a control character is not in the code page
      {"½ ²", "½ ²"},
      {"⅓", "1/3"},  // fraction slash from the fallback table
  };
  // Streaming `c.in` into the failure message names the input of a failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(winansi_sanitize(c.in), c.out) << c.in;
  }
  // Each character becomes one Windows-1252 byte; the euro sign, trademark and Ÿ land in the
  // 0x80–0x9F range that Latin-1 leaves to control codes.
  EXPECT_EQ(to_windows_1252("€ é ™ Ÿ"), "\x80 \xE9 \x99 \x9F");
}

// Empty and whitespace-only text give one empty line, and runs of spaces, tabs and newlines
// collapse to one space. A word longer than a line is cut into full-width pieces: 200 x's at 88
// per line give 88, 88 and 24. The é case shows that width counts characters, not UTF-8 bytes:
// thirteen two-byte letters break as 12 and 1.
TEST(PdfText, WrapCountsCharactersAndCutsOverlongWords) {
  struct Case {
    std::string text;
    float size, width;
    std::vector<std::string> lines;
  };
  // At 10.5 pt a character is 1.926 mm: 170 mm hold 88, 20 mm hold 10, so 12.
  const std::string w88(88, 'a');
  const std::vector<Case> cases = {
      {"", 10.5f, 170, {""}},
      {" \t ", 10.5f, 170, {""}},
      {"one  two\nthree", 10.5f, 170, {"one two three"}},
      {w88 + " b", 10.5f, 170, {w88, "b"}},
      {"a " + std::string(200, 'x'),
       10.5f,
       170,
       {"a", std::string(88, 'x'), std::string(88, 'x'), std::string(24, 'x')}},
      {"abc defghij klm", 10.5f, 20, {"abc defghij", "klm"}},
      {"ééééééééééééé", 10.5f, 20, {"éééééééééééé", "é"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_text(c.text, c.size, c.width), c.lines) << c.text;
  }
  // The width is characters × size × 0.52, turned from points into millimetres by 25.4/72; "12×"
  // counts as 3 characters although × takes two bytes.
  EXPECT_NEAR(pdf_text_width("12×", 9.5f), 3 * 9.5 * 0.52 * 25.4 / 72, 1e-5);
}

// The texts of a page in drawing order.
std::vector<std::string> texts_of(const PdfPage& page) {
  std::vector<std::string> out;
  for (const auto& op : page) {
    // Only text runs are kept, so indexes into the result skip rectangles and other drawing ops.
    if (op.kind == PageOp::Kind::Text) out.push_back(op.text);
  }
  return out;
}

// A one-minute meeting with a fixed start and kind and no notes or transcript; each test adds what
// it needs.
Meeting base_meeting() {
  Meeting m;
  m.id = 1;
  m.title = "Plan";
  m.kind = "in_person";
  m.started_at = 1741187220;
  m.duration_ms = 60'000;
  return m;
}

// Thirty alternating transcript lines spill the transcript over two pages after the notes page.
// Every page ends with the same two text runs: the meeting title, then "Page n of N".
TEST(PdfLayout, TranscriptHeadingOpensAPageAndFootersCountThePages) {
  const FakeClock clock;
  Meeting m = base_meeting();
  m.sections = MeetingNotes{"Summary.", {{"Point", 0}}, {"Decide"}, {"Act"}};
  for (int i = 0; i < 30; ++i)
    m.transcript += (i % 2 ? "Them: line " : "Me: line ") + std::to_string(i) + "\n";
  auto pages = layout_pdf(m, export_texts_for("en"), clock);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(texts_of(pages[1]).front(), "Transcript");
  for (std::size_t n = 0; n < pages.size(); ++n) {
    auto t = texts_of(pages[n]);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "Plan");
    EXPECT_EQ(t.back(), fmt::format("Page {} of 3", n + 1));
  }
  // The key point shows its count at the right edge, "1×" included; action items get
  // check boxes (a stroked square), decisions bullets (a filled one).
  const auto& first = pages[0];
  auto count =
      std::find_if(first.begin(), first.end(), [](const PageOp& op) { return op.text == "1×"; });
  ASSERT_NE(count, first.end());
  // The count is right-aligned: its x plus its measured width lands on the 190 mm edge.
  EXPECT_NEAR(count->x + pdf_text_width("1×", 9.5f), 190, 1e-4);
  int boxes = 0, bullets = 0;
  for (const auto& op : first) {
    if (op.kind != PageOp::Kind::Rect) continue;
    if (op.stroke && !op.fill) ++boxes;
    // A filled rectangle counts as a bullet only at 1.6 mm wide, which keeps other filled shapes
    // on the page out of the count.
    if (op.fill && op.width == 1.6f) ++bullets;
  }
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(bullets, 1);

  // Without a transcript there is no page break.
  m.transcript.clear();
  // The same notes without a transcript fit on one page, because only the transcript heading
  // forces a new page.
  EXPECT_EQ(layout_pdf(m, export_texts_for("en"), clock).size(), 1u);
}

// Each language yields exactly one stroked box for its one action item. For "ja" the header, date
// line, section heading and footer are the English strings. Index 1 is the title, so the date line
// is index 2 and the first heading index 3.
TEST(PdfLayout, ChecksBoxesInEveryLanguageAndJapaneseFallsBackToEnglish) {
  const FakeClock clock;
  Meeting m = base_meeting();
  m.sections = MeetingNotes{"", {}, {"Decide"}, {"Act"}};
  for (const char* lang : {"en", "es", "fr", "de", "pt", "ja"}) {
    auto pages = layout_pdf(m, export_texts_for(lang), clock);
    ASSERT_EQ(pages.size(), 1u);
    int boxes = 0;
    for (const auto& op : pages[0]) boxes += op.kind == PageOp::Kind::Rect && op.stroke ? 1 : 0;
    EXPECT_EQ(boxes, 1) << lang;
  }
  auto ja = texts_of(layout_pdf(m, export_texts_for("ja"), clock)[0]);
  EXPECT_EQ(ja[0], "SORVANEL · MEETING NOTES");
  EXPECT_EQ(ja[2], "Mar 5, 2025, 3:07 PM · 1 min · In person");
  EXPECT_EQ(ja[3], "Decisions");
  EXPECT_EQ(ja.back(), "Page 1 of 1");
  auto de = texts_of(layout_pdf(m, export_texts_for("de"), clock)[0]);
  EXPECT_EQ(de[0], "SORVANEL · BESPRECHUNGSNOTIZEN");
}

// The summary gets a callout box (a rectangle 170 mm wide) only while the whole paragraph fits on
// one page. 44 lines of one 83-letter word fit, 45 do not and are drawn unboxed. The 71-character
// title wraps into two runs at the top, and the footer cuts it to 70 characters plus an ellipsis.
TEST(PdfLayout, BoxesOnlyTheFirstParagraphThatFitsAPageAndCutsTheFooterTitle) {
  const FakeClock clock;
  Meeting m = base_meeting();
  std::string title;
  for (int i = 0; i < 14; ++i) title += "word ";
  // Fourteen copies of "word " make 70 characters, and the final "w" makes 71.
  m.title = title + "w";  // 71 characters
  auto boxed = [&](std::size_t lines) {
    // 161 mm at 10.5 pt hold 83 characters: one word of 83 letters per line.
    std::string summary;
    for (std::size_t i = 0; i < lines; ++i) summary += std::string(83, 'w') + " ";
    m.sections = MeetingNotes{summary, {}, {"after a heading"}, {}};
    auto pages = layout_pdf(m, export_texts_for("en"), clock);
    int callouts = 0;
    for (const auto& page : pages) {
      // The comparison adds 1 for each rectangle exactly 170 mm wide, the callout's width.
      for (const auto& op : page) callouts += op.kind == PageOp::Kind::Rect && op.width == 170;
    }
    return std::pair{callouts, pages};
  };
  EXPECT_EQ(boxed(44).first, 1);
  EXPECT_EQ(boxed(45).first, 0);  // 45 lines make a box taller than 255 mm
  auto pages = boxed(1).second;
  auto texts = texts_of(pages[0]);
  EXPECT_EQ(texts[1] + " " + texts[2], m.title);  // the title in full at the top, wrapped
  EXPECT_EQ(texts[texts.size() - 2], m.title.substr(0, 70) + "…");
}

TEST(PdfLayout, AHeadingLowOnAPageMovesToTheNextOne) {
  const FakeClock clock;
  // Each decision takes 7.156 mm (one line and 1.6 mm after it); from about 24 of them on
  // the cursor is too low for the next heading and two lines.
  for (int decisions = 20; decisions <= 27; ++decisions) {
    Meeting m = base_meeting();
    m.sections = MeetingNotes{};
    for (int i = 0; i < decisions; ++i) m.sections->decisions.push_back("d" + std::to_string(i));
    m.sections->action_items = {"act"};
    auto pages = layout_pdf(m, export_texts_for("en"), clock);
    // Where the last decision's line ended decides: cursor - 7 - 21.727083 < 22.
    float cursor = 0;
    for (const auto& op : pages[0]) {
      if (op.kind == PageOp::Kind::Text && op.text == "d" + std::to_string(decisions - 1)) {
        // Turns the last decision's text position back into the cursor after its line and its 1.6
        // mm gap.
        cursor = op.y + 0.78f * 5.55625f - 5.55625f - 1.6f;
      }
    }
    ASSERT_GT(cursor, 0) << decisions;
    const bool moved = cursor - 7 - 21.727083f < 22;
    const auto first = texts_of(pages.back());
    // Each count from 20 to 27 must give one page or two to match the computed cursor. When the
    // heading moves, it is the first text on the last page.
    EXPECT_EQ(pages.size(), moved ? 2u : 1u) << decisions;
    if (moved) {
      EXPECT_EQ(first.front(), "Action items");
    }
  }
}

// The PDF as the standard tools read it.
class PdfFile : public ::testing::Test {
 protected:
  // Runs the tool on the written file, with `after` appended after the path (" -" sends pdftotext
  // output to stdout). Stderr is merged in, so a failing exit code reports the tool's own message;
  // the output is returned even then.
  std::string tool(const std::string& command, const std::string& after = "") {
    auto r = run_command(command + " " + shell_quote(path_.string()) + after + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.output;
    return r.output;
  }
  // An ASSERT inside a void helper only returns from the helper, so callers wrap `write` in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  void write(const Meeting& m, const char* lang = "en") {
    auto bytes = export_pdf(m, export_texts_for(lang), clock_);
    ASSERT_TRUE(bytes) << fmt_app_error(bytes.error());
    sorv_test::write_file(path_, *bytes);
  }

  sorv_test::TempDir dir_;
  // Members are initialised in declaration order, so `dir_` exists before `path_` is built from
  // it.
  std::filesystem::path path_ = dir_ / "m.pdf";
  FakeClock clock_;
};

TEST_F(PdfFile, StandardToolsReadPagesFontsTitleAndTexts) {
  Meeting m = sorv_test::fixture_meeting();
  m.title = "Déjà vu — 日本 review";
  m.transcript += "\nA ☐ B";
  ASSERT_NO_FATAL_FAILURE(write(m));

  EXPECT_NE(tool("qpdf --check").find("No syntax or stream encoding errors"), std::string::npos);
  const std::string info = tool("pdfinfo");
  EXPECT_TRUE(std::regex_search(info, std::regex("(?:^|\n)Title: +Déjà vu — 日本 review\n")))
      << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +2\n"))) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;

  const std::string fonts = tool("pdffonts");
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(\nHelvetica +Type 1 +WinAnsi)"))) << fonts;
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(\nHelvetica-Bold +Type 1 +WinAnsi)")))
      << fonts;
  // pdffonts prints two header lines, so four newlines mean exactly the two Helvetica fonts.
  EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 4) << fonts;  // two header lines

  // Raw order: the content stream's own order (the layout mode may drop a space between
  // narrow glyphs).
  const std::string text = tool("pdftotext -raw", " -");
  for (const char* expected :
       {"SORVANEL · MEETING NOTES", "Déjà vu & <tags>", "100 € [ ] ??????", "A [ ] B",
        "Page 1 of 2", "Page 2 of 2", "Déjà vu — ?? review", "1.", "3×", "1×", "ME", "THEM",
        "Jul 4, 2025, 2:05 PM · 1 h 30 min · Video call"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // The transcript heading opens the second page.
  auto second = run_command("pdftotext -raw -f 2 -l 2 " + shell_quote(path_.string()) + " -");
  EXPECT_TRUE(second.output.starts_with("Transcript\n")) << second.output;
}

// A title far too long for the footer, invisible and control characters, emoji, Cyrillic, a
// ligature and a 500-character key point, all in the "ja" texts, must still give a file qpdf
// accepts. The page text must show each character's replacement.
TEST_F(PdfFile, FixtureWithEveryCharacterTheSanitizerTouchesStaysValid) {
  Meeting m = base_meeting();
  m.title = std::string(200, 'x') + " ✓ \u200B";
  m.transcript = "Me: ✓ Done\nThem: A ☐ B\nPlain: Привет 😀 € ﬁ ő\t\u000b\u0001end";
  m.sections = MeetingNotes{"", {{std::string(500, 'k'), 12}}, {}, {std::string(300, 'a')}};
  ASSERT_NO_FATAL_FAILURE(write(m, "ja"));
  EXPECT_NE(tool("qpdf --check").find("No syntax or stream encoding errors"), std::string::npos);
  const std::string text = tool("pdftotext -raw", " -");
  EXPECT_NE(text.find("Done"), std::string::npos);
  EXPECT_NE(text.find("A [ ] B"), std::string::npos) << text;
  EXPECT_NE(text.find("?????? € fi o end"), std::string::npos) << text;
  EXPECT_NE(text.find("12×"), std::string::npos);
}

}  // namespace
}  // namespace sorv_lib::meeting
