#include "meeting/export.h"

#include <cstdlib>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/memory/memory_platform.h"
#include "support/command.h"
#include "support/stand_in_server.h"
#include "unit/meeting/export_fixture.h"

namespace sorv_lib::meeting {
namespace {

using platform::FakeClock;
using sorv_test::fixture_meeting;
using sorv_test::meeting_fixture_dir;
using Kind = ExportBlock::Kind;

FakeClock clock_in(const std::string& zone) {
  // Every clock shares one wall instant, 1'750'000'000 s after the epoch, and only the zone
  // differs, so any difference between two renderings comes from the zone alone.
  return FakeClock(platform::WallTime(std::chrono::seconds(1'750'000'000)), zone);
}

// Compares with the golden file; SORV_WRITE_GOLDEN=1 writes it instead (review the diff).
void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = meeting_fixture_dir() / "golden" / name;
  // Any value of the variable, even "0", makes getenv return non-null and switches to writing. The
  // file is written before the comparison, so a writing run compares the output with itself and
  // cannot fail; only runs without the variable check anything.
  if (std::getenv("SORV_WRITE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    sorv_test::write_file(path, actual);
  }
  EXPECT_EQ(actual, sorv_test::read_file(path)) << name;
}

TEST(MeetingExport, MarkdownAndTextInEveryLanguageAndTwoZonesMatchTheirGoldenFiles) {
  const Meeting meeting = fixture_meeting();
  // Six languages times two zones give twelve renderings, each with a .md and a .txt golden file
  // named by language and zone tag, for instance "es-ny.md".
  for (const char* lang : {"en", "es", "fr", "de", "pt", "ja"}) {
    // New York keeps daylight saving in July (UTC-4): the meta line shows 10:05, not 14:05.
    for (const auto& [zone, tag] : {std::pair{"UTC", "utc"}, std::pair{"America/New_York", "ny"}}) {
      const FakeClock clock = clock_in(zone);
      const ExportTexts& texts = export_texts_for(lang);
      expect_golden(fmt::format("{}-{}.md", lang, tag), export_markdown(meeting, texts, clock));
      expect_golden(fmt::format("{}-{}.txt", lang, tag), export_text(meeting, texts, clock));
    }
  }
  auto json = export_json(meeting);
  ASSERT_TRUE(json);
  expect_golden("meeting.json", *json);
}

TEST(MeetingExport, JsonKeepsTheRecordsKeyOrderAsAnIndependentReaderSeesIt) {
  sorv_test::TempDir dir;
  auto json = export_json(fixture_meeting());
  ASSERT_TRUE(json);
  EXPECT_NE(json->back(), '\n');
  sorv_test::write_file(dir / "m.json", *json);
  // Python keeps each object's pairs as read; print the key paths in order.
  const std::string script =
      "import json,sys\n"
      "def walk(v,p):\n"
      "  if isinstance(v,list) and v and isinstance(v[0],tuple):\n"
      "    for k,x in v: print(p+k); walk(x,p+k+'.')\n"
      "  elif isinstance(v,list):\n"
      "    for x in v[:1]: walk(x,p+'[].')\n"
      "walk(json.load(open(sys.argv[1]),object_pairs_hook=list),'')\n";
  // object_pairs_hook=list turns every object into a list of (key, value) tuples in file order.
  // walk prints each key with its dotted path and descends into only the first element of a plain
  // list, under a "[]." step, so an empty list or a list of scalars prints nothing below its own
  // key.
  sorv_test::write_file(dir / "keys.py", script);
  auto result = sorv_test::run_command("/usr/bin/python3 " + (dir / "keys.py").string() + " " +
                                       (dir / "m.json").string());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output,
            "id\nstarted_at\nduration_ms\nkind\ntitle\nnotes\nsections\nsections.summary\n"
            "sections.key_points\nsections.key_points.[].point\nsections.key_points.[].mentions\n"
            "sections.decisions\nsections.action_items\ntranscript\n");
}

TEST(MeetingExport, MetaLineTakesDateDurationAndKindThatExist) {
  const FakeClock utc = clock_in("UTC");
  const FakeClock ny = clock_in("America/New_York");
  struct Case {
    std::int64_t started_at;
    std::int64_t duration_ms;
    std::string kind;
    const char* lang;
    const FakeClock* clock;
    std::optional<std::string> meta;
  };
  // The cases expect the following. A zero duration and an unknown kind such as "x" are left out.
  // 30'000 and 59'999 ms both show "1 min" while 3'599'999 ms shows "59 min", 3'600'000 ms shows
  // "1 h" and 5'400'000 ms "1 h 30 min". A start of 0 drops the date, and a negative or
  // overflowing start with nothing else present gives no meta block at all.
  const std::vector<Case> cases = {
      {1741187220, 30'000, "in_person", "en", &utc, "Mar 5, 2025, 3:07 PM · 1 min · In person"},
      {1741132800, 3'599'999, "video_call", "en", &utc,
       "Mar 5, 2025, 12:00 AM · 59 min · Video call"},
      {1741176000, 3'600'000, "x", "en", &utc, "Mar 5, 2025, 12:00 PM · 1 h"},
      {1741187220, 5'400'000, "x", "es", &utc, "5 de marzo de 2025, 15:07 · 1 h 30 min"},
      {1741187220, 0, "x", "pt", &utc, "5 de março de 2025, 15:07"},
      {1741187220, 0, "in_person", "de", &utc, "5. März 2025, 15:07 · Vor Ort"},
      {1741187220, 0, "x", "fr", &utc, "5 mars 2025, 15:07"},
      {1741187220, 0, "x", "ja", &utc, "2025年3月5日 15:07"},
      // New York: standard time in January (UTC-5), daylight saving in July (UTC-4).
      {1736092800, 0, "x", "en", &ny, "Jan 5, 2025, 11:00 AM"},
      {1751637909, 0, "x", "en", &ny, "Jul 4, 2025, 10:05 AM"},
      {1751637909, 0, "x", "de", &ny, "4. Juli 2025, 10:05"},
      {0, 59'999, "video_call", "en", &utc, "1 min · Video call"},
      {-5, 0, "x", "en", &utc, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 0, "x", "en", &utc, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started_at);
    Meeting m;
    m.title = "T";
    m.started_at = c.started_at;
    m.duration_ms = c.duration_ms;
    m.kind = c.kind;
    auto blocks = build_export_document(m, export_texts_for(c.lang), *c.clock);
    // Without a meta line, the default meeting must give the title block alone: nothing else in it
    // adds a block.
    if (!c.meta) {
      ASSERT_EQ(blocks.size(), 1u);
      continue;
    }
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].kind, Kind::Meta);
    EXPECT_EQ(blocks[1].text, *c.meta);
  }
}

TEST(MeetingExport, TranscriptLinesBecomeSpeakerLinesOrParagraphs) {
  const FakeClock clock = clock_in("UTC");
  const std::string sentence = "This sentence has exactly fifty-six characters in it ok. ";
  ASSERT_EQ(sentence.size(), 57u);
  std::string spaces_line;  // 240 words of 6 letters without sentence ends: 1679 bytes
  for (int i = 0; i < 240; ++i) spaces_line += i ? " abcdef" : "abcdef";
  const std::string one_word(2000, 'x');

  struct Case {
    const char* what;
    std::string transcript;
    std::vector<ExportBlock> blocks;  // after the heading
  };
  auto para = [](std::string t) { return ExportBlock{Kind::Paragraph, std::move(t), {}, {}, {}}; };
  auto said = [](std::string label, std::string t) {
    return ExportBlock{Kind::Labeled, std::move(t), std::move(label), {}, {}};
  };
  // long_line is 19 × 57 = 1083 bytes, just past the 1050 that stay whole. Twelve sentences end at
  // byte 684, not past 699, so the first cut falls at the 13th end. With the spaces at the cuts
  // dropped, chunk_a is 13 sentences of 56 joined by single spaces (740 bytes) and chunk_b the
  // other 6 (341 bytes).
  std::string chunk_a, chunk_b;
  for (int i = 0; i < 13; ++i) chunk_a += (i ? " " : "") + sentence.substr(0, 56);
  for (int i = 0; i < 6; ++i) chunk_b += (i ? " " : "") + sentence.substr(0, 56);
  std::string long_line;
  for (int i = 0; i < 19; ++i) long_line += sentence;
  // In the first case "Me:" and "Them:" become labels but lowercase "me:" stays text. Each line
  // loses outer spaces, tabs and its \r, an empty line yields no block, and a label with nothing
  // after it still gives a labeled block with empty text.
  const std::vector<Case> cases = {
      {"speakers, case and empty lines",
       "Me:\n\n  me: hello  \nThem:Hi\r\n\tMe:  there ",
       {said("Me", ""), para("me: hello"), said("Them", "Hi"), said("Me", "there")}},
      {"1050 characters stay one paragraph",
       std::string(1050, 'a'),
       {para(std::string(1050, 'a'))}},
      {"a longer line is cut after 699 characters at sentence ends",
       long_line,
       {para(chunk_a), para(chunk_b)}},
      {"without sentence ends it is cut at spaces past 1399 bytes",
       spaces_line,
       // The first space more than 1399 bytes into the sentence is at byte 1406.
       {para(spaces_line.substr(0, 1406)), para(spaces_line.substr(1407))}},
      {"a line without spaces stays whole", one_word, {para(one_word)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Meeting m;
    m.title = "T";
    m.transcript = c.transcript;
    auto blocks = build_export_document(m, export_texts_for("en"), clock);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[1], (ExportBlock{Kind::Heading, "Transcript", {}, {}, {}}));
    std::vector<ExportBlock> rest(blocks.begin() + 2, blocks.end());
    EXPECT_EQ(rest, c.blocks);
  }
}

TEST(MeetingExport, FileNamesKeepLettersAndDigitsAndCapTheTitle) {
  struct Case {
    std::string title;
    std::int64_t id;
    std::string name;
  };
  // The cases expect the following. Characters other than letters, digits, spaces and '-' become
  // '_', including ':', '/', '?', '.' and NUL. Unicode letters and numbers such as ß, 日本, Ⅻ and ½
  // pass, and outer spaces are trimmed, so "   " leaves only "-7". The title is capped at 120
  // bytes: 119 'a' plus the two-byte é would end mid-character, so é goes whole.
  const std::vector<Case> cases = {
      {"Q3: plan/review?", 7, "Q3_ plan_review_-7"},
      {"Weekly sync", 42, "Weekly sync-42"},
      {"   ", 7, "-7"},
      {"  Café ß 日本 Ⅻ ½ - x  ", -5, "Café ß 日本 Ⅻ ½ - x--5"},
      {"../../etc/passwd", 1, "______etc_passwd-1"},
      {std::string(119, 'a') + "é", 3, std::string(119, 'a') + "-3"},
      {std::string(50 * 3, '\0'), 4, std::string(50 * 3, '_').substr(0, 120) + "-4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_base_name(c.title, c.id), c.name);
  }
  // 50 kanji of 3 bytes make 150 bytes; the 120-byte cap keeps exactly 40 whole characters, which
  // is what substr(0, 120) yields.
  std::string kanji;
  for (int i = 0; i < 50; ++i) kanji += "日";
  EXPECT_EQ(export_base_name(kanji, 9), kanji.substr(0, 120) + "-9");
}

// export_meeting against the stand-in backend, into a temporary data folder.
class ExportMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_env_.runtime = runtime_;
    backend_env_.fresh_token = []() -> asio::awaitable<Result<std::string>> { co_return "tok"; };
    backend_env_.proxy_url = [this] { return std::optional<std::string>(backend_.url()); };
    backend_env_.now_unix = [] { return std::int64_t{0}; };
    env_.clock = mp_.clock;
    env_.files = mp_.files;
    env_.data_dir = dir_.path() / "data";
    env_.ui_language = [this] { return lang_; };
    auto raw = nlohmann::ordered_json::parse(
        sorv_test::read_file(meeting_fixture_dir() / "meeting.json"))["meeting"];
    backend_.add_meeting(raw);
  }

  Result<std::string> run(std::int64_t id, std::string format) {
    return asio::co_spawn(runtime_->executor(), export_meeting(backend_env_, env_, id, format),
                          asio::use_future)
        .get();
  }

  sorv_test::TempDir dir_;
  platform::MemoryPlatform mp_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 4);
  sorv_test::StandInBackend backend_;
  BackendEnv backend_env_;
  ExportEnv env_;
  std::string lang_ = "en";
};

TEST_F(ExportMeeting, WritesTheChosenFormatIntoThePrivateExportsFolder) {
  const auto folder = dir_.path() / "data" / "exports";
  const std::string base = (folder / "Weekly sync_ Q3_launch_-42.").string();
  struct Case {
    std::string format;
    std::string extension;
    std::string starts_with;
  };
  // Besides "md", only the lowercase names "txt", "json", "pdf" and "docx" pick their format;
  // "PDF", "markdown" and the empty text all give Markdown. JSON starts with a two-space indent.
  // PDF and DOCX are checked only by their leading signatures, "%PDF-1." and the zip header
  // "PK\x03\x04".
  const std::vector<Case> cases = {
      {"md", "md", "# Weekly sync"}, {"PDF", "md", "# Weekly"},
      {"markdown", "md", "# W"},     {"", "md", "# Weekly sync"},
      {"txt", "txt", "Weekly sync"}, {"json", "json", "{\n  \"id\""},
      {"pdf", "pdf", "%PDF-1."},     {"docx", "docx", "PK\x03\x04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto path = run(42, c.format);
    ASSERT_TRUE(path) << fmt_app_error(path.error());
    EXPECT_EQ(*path, base + c.extension);
    EXPECT_TRUE(sorv_test::read_file(*path).starts_with(c.starts_with));
    EXPECT_EQ(sorv_test::mode_of(*path), 0600u);
  }
  EXPECT_EQ(sorv_test::mode_of(folder), 0700u);

  // Japanese texts in the text formats; the same name is overwritten.
  lang_ = "ja_JP";
  auto again = run(42, "md");
  ASSERT_TRUE(again);
  EXPECT_NE(sorv_test::read_file(*again).find("## 文字起こし"), std::string::npos);
}

TEST_F(ExportMeeting, FailuresWriteNothing) {
  auto missing = run(7, "md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_app_error(missing.error()), "Meeting not found");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "exports"));

  mp_.files->fail_writes_if([](const auto& p) { return p.extension() == ".md"; });
  auto full = run(42, "md");
  ASSERT_FALSE(full);
  EXPECT_EQ(fmt_app_error(full.error()), "io: No space left on device (os error 28)");
  // The exports folder exists by now, yet it is empty: the failed write leaves no partial .md
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "data" / "exports"));
}

}  // namespace
}  // namespace sorv_lib::meeting
