/*
 * Tests the meeting DOCX export. xml_escape is tested alone, and the document XML of a title-only
 * meeting is compared as an exact string. Whole files are then written to a temporary folder and
 * checked with outside tools: unzip and zipinfo for the archive layout and repeatability, and a
 * Python script using python-docx that reports each paragraph's text, runs, sizes and spacing as
 * JSON. A FakeClock is passed to every export.
 */
#include "meeting/docx.h"

#include <regex>

#include <gtest/gtest.h>

#include "platform/memory/fake_clock.h"
#include "support/command.h"
#include "unit/meeting/export_fixture.h"

namespace sorv_lib::meeting {
namespace {

using platform::FakeClock;
using sorv_test::run_command;
using sorv_test::shell_quote;

// The five XML specials become entities, and an existing "&amp;" is escaped again. Non-ASCII text
// passes through unchanged, as do tab, LF and CR. Other C0 controls and U+FFFE/U+FFFF are dropped,
// while U+FFFD is kept.
TEST(DocxText, EscapingReplacesTheFiveSpecialsAndDropsWhatXmlForbids) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"A & B", "A &amp; B"},
      {"<a href=\"x\">'y'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;y&apos;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"日本語 déjà", "日本語 déjà"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0vt\vff\f\x1f.", 13), "nulvtff."},
      {"\uFFFE\uFFFF\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out);
}

// The title is the only paragraph, escaped, in bold. w:sz counts half-points, so 36 is 18 pt. The
// spacing of 120 twentieths of a point after each paragraph is the 6 pt that the Python test reads
// as after_pt.
TEST(DocxText, ATitleOnlyMeetingIsOneBoldEighteenPointParagraph) {
  Meeting m;
  m.title = "Only <me>";
  const FakeClock clock;
  EXPECT_EQ(
      docx_document_xml(m, export_texts_for("en"), clock),
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      R"(<w:p><w:pPr><w:spacing w:before="0" w:after="120"/><w:ind w:left="0"/></w:pPr>)"
      R"(<w:r><w:rPr><w:b/><w:sz w:val="36"/></w:rPr><w:t xml:space="preserve">Only &lt;me&gt;</w:t></w:r></w:p>)"
      R"(</w:body></w:document>)");
}

class DocxFile : public ::testing::Test {
 protected:
  // The bytes are returned so that a second export can be compared byte for byte. On failure an
  // empty file is written and the error text is logged.
  std::string write(const Meeting& m, const char* lang = "en") {
    auto bytes = export_docx(m, export_texts_for(lang), clock_);
    EXPECT_TRUE(bytes) << fmt_app_error(bytes.error());
    sorv_test::write_file(path_, bytes.value_or(""));
    return bytes.value_or("");
  }
  // stderr is merged into the output so that a script error shows in the failure message. parse
  // with exceptions off gives a discarded value on bad output, which the callers' is_array checks
  // catch.
  nlohmann::json read_with_python() {
    auto r =
        run_command("/usr/bin/python3 " +
                    shell_quote((sorv_test::source_dir() / "tests/support/read_docx.py").string()) +
                    " " + shell_quote(path_.string()) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return nlohmann::json::parse(r.output, nullptr, false);
  }

  sorv_test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "m.docx";
  FakeClock clock_;
};

TEST_F(DocxFile, ZipToolsSeeThreeDeflatedEntriesOf1980WithMode0644) {
  const std::string first = write(sorv_test::fixture_meeting());
  auto test = run_command("unzip -t " + shell_quote(path_.string()));
  EXPECT_EQ(test.exit_code, 0) << test.output;
  EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;

  auto info = run_command("zipinfo -l " + shell_quote(path_.string()));
  ASSERT_EQ(info.exit_code, 0) << info.output;
  // "-rw-r--r--  2.0 unx      429 b-      267 defN 80-Jan-01 00:00 [Content_Types].xml"
  const std::regex entry(
      R"((-rw-r--r--) +\S+ +unx +(\d+) +\S+ +\d+ +(defN) +80-Jan-01 00:00 (\S+))");
  std::vector<std::string> names, sizes;
  for (auto it = std::sregex_iterator(info.output.begin(), info.output.end(), entry);
       it != std::sregex_iterator(); ++it) {
    sizes.push_back((*it)[2]);
    names.push_back((*it)[4]);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml"}))
      << info.output;
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], "429");
  EXPECT_EQ(sizes[1], "297");

  // The same record renders to the same bytes.
  EXPECT_EQ(write(sorv_test::fixture_meeting()), first);
}

// Exported with "ja" labels. Section headings are bold 13 pt with 16 pt before, and list items are
// 11 pt with an 18 pt indent. Transcript lines split into a bold speaker run and a plain text run,
// even when the text after the speaker is empty. The last paragraph checks that the specials and
// non-Latin text come back intact.
TEST_F(DocxFile, PythonDocxReadsTextsBoldRunsSizesAndIndents) {
  write(sorv_test::fixture_meeting(), "ja");
  const auto paragraphs = read_with_python();
  ASSERT_TRUE(paragraphs.is_array());
  // [text, bold runs, size, indent, space before]
  struct Expect {
    std::string text;
    std::vector<bool> bold;
    double size, indent, before;
  };
  const std::vector<Expect> head = {
      {"Weekly sync: Q3/launch?", {true}, 18, 0, 0},
      {"2025年7月4日 14:05 · 1 h 30 min · ビデオ通話", {false}, 10, 0, 0},
      {"We agreed on the launch date and who writes the notes.", {false}, 11, 0, 0},
      {"要点", {true}, 13, 0, 16},
      {"1. Ship the beta  (3×)", {false}, 11, 18, 0},
      {"2. Docs lag behind  (1×)", {false}, 11, 18, 0},
      {"決定事項", {true}, 13, 0, 16},
      {"• Launch on 1 August", {false}, 11, 18, 0},
      {"アクション アイテム", {true}, 13, 0, 16},
      {"• Send the notes", {false}, 11, 18, 0},
      {"• Book the room", {false}, 11, 18, 0},
      {"文字起こし", {true}, 13, 0, 16},
      {"自分: Good morning, everyone.", {true, false}, 11, 0, 0},
      {"相手: Hi! Shall we start?", {true, false}, 11, 0, 0},
      {"自分: ", {true, false}, 11, 0, 0},
  };
  ASSERT_GE(paragraphs.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) {
    SCOPED_TRACE(head[i].text);
    const auto& p = paragraphs[i];
    EXPECT_EQ(p["text"], head[i].text);
    EXPECT_EQ(p["indent_pt"], head[i].indent);
    EXPECT_EQ(p["before_pt"], head[i].before);
    EXPECT_EQ(p["after_pt"], 6);
    ASSERT_EQ(p["runs"].size(), head[i].bold.size());
    for (std::size_t r = 0; r < head[i].bold.size(); ++r) {
      // python-docx reads an absent <w:b/> as None.
      EXPECT_EQ(p["runs"][r]["bold"] == true, head[i].bold[r]);
      EXPECT_EQ(p["runs"][r]["size_pt"], head[i].size);
    }
  }
  EXPECT_EQ(paragraphs.back()["text"],
            "相手: Déjà vu & <tags> \"quoted\" 'single' — 100 € ☐ Привет");
}

// Control characters in the title and transcript are removed before they reach the XML, so
// python-docx still opens the file. The result is three paragraphs, with the title first and the
// transcript line last.
TEST_F(DocxFile, ControlCharactersInATranscriptStillGiveADocumentThatOpens) {
  Meeting m;
  m.title = "Line\vbreak";
  m.transcript = "Me: vertical\vtab and nul\x01 and bell\a";
  write(m);
  const auto paragraphs = read_with_python();
  ASSERT_TRUE(paragraphs.is_array()) << paragraphs.dump();
  ASSERT_EQ(paragraphs.size(), 3u);
  EXPECT_EQ(paragraphs[0]["text"], "Linebreak");
  EXPECT_EQ(paragraphs[2]["text"], "Me: verticaltab and nul and bell");
}

}  // namespace
}  // namespace sorv_lib::meeting
