// The settings record's file form: the byte-exact writer, the strict reader and the JSON
// value the pages receive.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ground/build_config.h"
#include "settings/settings.h"
#include "support/test_support.h"
#include "unit/settings/required_settings.h"

namespace {

using sorv_lib::parse_settings;
using sorv_lib::Settings;
using sorv_lib::write_settings_json;
using sorv_test::required_only;

// Golden files are read from the source tree, located through source_dir.
const std::filesystem::path kFixtures = sorv_test::source_dir() / "tests/fixtures/settings";

// Replaces only the first occurrence of from. A missing pattern is reported as a failure of the
// current test.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// The default record with the shipped backend URL, so the golden file does not depend on
// how the build was configured.
Settings golden_defaults() {
  Settings s = sorv_lib::default_settings();
  s.proxy_url = "https://api.sorvanel.app";
  return s;
}

TEST(SettingsFormatTest, DefaultRecordMatchesGoldenFileByteForByte) {
  auto written = write_settings_json(golden_defaults());
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, sorv_test::read_file(kFixtures / "defaults.json"));
  // Ties default_settings to the build constant, so the URL override in golden_defaults hides no
  // other difference.
  EXPECT_EQ(sorv_lib::default_settings().proxy_url, sorv_lib::build::kDefaultBackendUrl);
}

TEST(SettingsFormatTest, EveryFieldChangedRoundTripsByteForByte) {
  // Lists on several lines, escapes, non-ASCII text, nulls and every enumeration changed.
  const std::string text = sorv_test::read_file(kFixtures / "every_field_changed.json");
  // Parsing and then writing must reproduce the input exactly, which proves the writer keeps
  // layout, escapes and key order, not just the values.
  auto parsed = parse_settings(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The fixture's escaped quotes and tab arrive decoded in the string.
  EXPECT_EQ(parsed->user_name, "Ana \"Q\" Núñez\t");
  EXPECT_EQ(parsed->style, sorv_lib::Style::VeryCasual);
  EXPECT_EQ(parsed->term_packs, (std::vector<std::string>{"medical_en", "legal_es"}));
  // A null hands-free hotkey reads as an empty optional.
  EXPECT_FALSE(parsed->hands_free_hotkey);
  auto written = write_settings_json(*parsed);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
}

TEST(SettingsFormatTest, PythonReadsTheFortyKeysInOrder) {
  sorv_test::TempDir dir;
  auto written = write_settings_json(sorv_lib::default_settings());
  ASSERT_TRUE(written);
  sorv_test::write_file(dir / "settings.json", *written);
  // An independent JSON reader checks the file. object_pairs_hook=list keeps every pair in order,
  // so the first output line lists the keys as written and the second shows the opacity as Python
  // reads it.
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys; "
      "pairs = json.load(open(sys.argv[1]), object_pairs_hook=list); "
      "print(\" \".join(k for k, _ in pairs)); print(dict(pairs)[\"sorv_bar_opacity\"])' " +
      (dir / "settings.json").string();
  // The whole standard output is collected before pclose, whose zero status means the script ran
  // without error.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << output;
  // Python printing 0.93 shows the file holds the short decimal, not a widened float value.
  EXPECT_EQ(output,
            "cloud_consent_version hotkey hotkey_mode hands_free_hotkey cancel_hotkey "
            "paste_last_hotkey settings_migrations mic_id polish_enabled language ui_language "
            "theme sorv_bar_visible sorv_bar_opacity idle_bar_visible style mode user_email "
            "user_name proxy_url launch_at_startup autostart_exe_path smart_formatting "
            "term_packs spoken_languages intent_enabled tone_enabled keep_clipboard "
            "meeting_speaker_hint_dismissed fmt_mode fmt_fillers fmt_selfcorrect fmt_ampm "
            "fmt_handles fmt_chatcasual fmt_chatcasual_auto voice_commands_off quick_mode "
            "quick_mode_double_ctrl tap_latches\n0.93\n");
}

TEST(SettingsFormatTest, ValueForThePagesHasTheFileShape) {
  // The pages' object is the file's object: same keys, same order, opacity 0.93 not
  // 0.9300000071525574.
  for (const char* fixture : {"defaults.json", "every_field_changed.json"}) {
    const std::string text = sorv_test::read_file(kFixtures / fixture);
    auto parsed = parse_settings(text);
    ASSERT_TRUE(parsed);
    // Compares against the fixture itself, not against write_settings_json, so the JSON value is
    // checked on its own under nlohmann's two-space dump.
    EXPECT_EQ(sorv_lib::settings_to_value(*parsed).dump(2), text) << fixture;
  }
}

// Each opacity must be written as the shortest decimal that reads back to the same float. For
// example, the float sum 0.1f + 0.2f comes out as "0.3", and 1e-5f comes out in exponent form as
// "1e-05".
TEST(SettingsFormatTest, OpacityIsTheShortestTextOfTheFloat) {
  struct Case {
    float value;
    const char* text;
  };
  for (auto [value, text] : {Case{0.93f, "0.93"}, Case{0.2f, "0.2"}, Case{1.0f, "1"},
                             Case{0.55f, "0.55"}, Case{1e-5f, "1e-05"}, Case{0.1f + 0.2f, "0.3"}}) {
    Settings s = sorv_lib::default_settings();
    s.sorv_bar_opacity = value;
    auto written = write_settings_json(s);
    ASSERT_TRUE(written);
    // The trailing comma and newline match the whole member, so "0.9" cannot match inside "0.93".
    EXPECT_NE(written->find(std::string("\"sorv_bar_opacity\": ") + text + ",\n"),
              std::string::npos)
        << text;
    auto back = parse_settings(*written);
    ASSERT_TRUE(back);
    // Exact float equality after parsing shows that the short text loses no bits.
    EXPECT_EQ(back->sorv_bar_opacity, value) << text;
  }
}

TEST(SettingsFormatTest, TextThatIsNotUtf8CannotBeWritten) {
  Settings s = sorv_lib::default_settings();
  // The writer refuses a byte sequence that is not UTF-8 rather than produce the file.
  s.autostart_exe_path = "/opt/\xff/sorvanel";  // a Linux path may hold any bytes
  auto written = write_settings_json(s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), sorv_lib::AppError::Kind::Other);
  EXPECT_TRUE(written.error().text().starts_with("json: ")) << written.error().text();
}

// Each text must fail as Kind::Other with a message containing the given fragment. Only the
// fragment is pinned, so the wording around it may change.
TEST(SettingsReaderTest, UnusableTexts) {
  struct Case {
    const char* rule;
    std::string text;
    const char* message_part;  // the reader's message names what went wrong
  };
  // Each case differs from a valid file by one change. Duplicates are rejected even for keys the
  // reader otherwise skips. Counters must be non-negative whole numbers written without a fraction
  // and must fit 32 bits. Opacity must fit a float: 1e39 fails here, while 3.4e38 passes below.
  const std::vector<Case> cases = {
      {"empty text", "", "parse error"},
      {"not JSON", "{hotkey: 1}", "parse error"},
      {"an array, not an object", "[]", "expected the settings object"},
      {"text after the object", required_only() + " {}", "parse error"},
      {"a known key twice", required_only(R"(, "mic_id": null, "mic_id": "hw:1")"),
       "duplicate field `mic_id`"},
      {"a required key twice", required_only(R"(, "hotkey": "Ctrl+A")"),
       "duplicate field `hotkey`"},
      {"an unknown key twice", required_only(R"(, "future": 1, "future": 2)"),
       "duplicate field `future`"},
      {"required key missing", replaced(required_only(), R"("hotkey": "Ctrl+Space", )", ""),
       "missing field `hotkey`"},
      {"opacity missing", replaced(required_only(), R"("sorv_bar_opacity": 0.93, )", ""),
       "missing field `sorv_bar_opacity`"},
      {"enumeration in other case",
       replaced(required_only(), R"("hotkey_mode": "hold")", R"("hotkey_mode": "Hold")"),
       "unknown variant `Hold`"},
      {"enumeration value unknown",
       replaced(required_only(), R"("theme": "auto")", R"("theme": "system")"),
       "unknown variant `system`"},
      {"null for a boolean",
       replaced(required_only(), R"("polish_enabled": true)", R"("polish_enabled": null)"),
       "`polish_enabled`"},
      {"null for a required text",
       replaced(required_only(), R"("hotkey": "Ctrl+Space")", R"("hotkey": null)"), "`hotkey`"},
      {"null for a list", required_only(R"(, "term_packs": null)"), "`term_packs`"},
      {"null for an optional enumeration", required_only(R"(, "quick_mode": null)"),
       "`quick_mode`"},
      {"negative counter", required_only(R"(, "settings_migrations": -1)"),
       "`settings_migrations`"},
      {"fractional counter", required_only(R"(, "settings_migrations": 1.5)"),
       "`settings_migrations`"},
      {"counter as 1.0", required_only(R"(, "cloud_consent_version": 1.0)"),
       "`cloud_consent_version`"},
      {"counter beyond 32 bits", required_only(R"(, "settings_migrations": 4294967296)"),
       "`settings_migrations`"},
      {"counter as text", required_only(R"(, "settings_migrations": "2")"),
       "`settings_migrations`"},
      {"boolean as number", required_only(R"(, "tap_latches": 1)"), "`tap_latches`"},
      {"opacity as text",
       replaced(required_only(), R"("sorv_bar_opacity": 0.93)", R"("sorv_bar_opacity": "0.9")"),
       "`sorv_bar_opacity`"},
      {"opacity beyond a float",
       replaced(required_only(), R"("sorv_bar_opacity": 0.93)", R"("sorv_bar_opacity": 1e39)"),
       "`sorv_bar_opacity`"},
      {"opacity beyond a double",
       replaced(required_only(), R"("sorv_bar_opacity": 0.93)", R"("sorv_bar_opacity": 1e999)"),
       "number overflow"},
      {"list with a number", required_only(R"(, "term_packs": ["a", 1])"), "`term_packs`"},
      {"list as text", required_only(R"(, "voice_commands_off": "a")"), "`voice_commands_off`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_FALSE(parsed) << c.rule;
    EXPECT_EQ(parsed.error().kind(), sorv_lib::AppError::Kind::Other) << c.rule;
    EXPECT_NE(parsed.error().text().find(c.message_part), std::string::npos)
        << c.rule << ": " << parsed.error().text();
  }
}

TEST(SettingsReaderTest, UsableTexts) {
  struct Case {
    const char* rule;
    std::string text;
    // expected edits a record parsed from required_only, so each case states only its difference
    // from that baseline. An empty lambda means the text parses to the baseline itself.
    std::function<void(Settings&)> expected;  // applied to the required-only record
  };
  // Unknown keys are skipped even when their value repeats a key or when they differ from a known
  // key only in case. A null mic_id equals the baseline, while a null paste_last_hotkey clears its
  // non-null if-missing value. An empty term_packs list equals the baseline too.
  const std::vector<Case> cases = {
      {"white space around the object", " \n\t" + required_only() + "\n\n ", [](Settings&) {}},
      {"unknown keys skipped whatever they hold",
       required_only(R"(, "future": {"a": [1, {"b": null}], "a": 2}, "Hotkey": "X")"),
       [](Settings&) {}},
      {"null for an optional text", required_only(R"(, "mic_id": null, "paste_last_hotkey": null)"),
       [](Settings& s) { s.paste_last_hotkey.reset(); }},
      {"empty optional text kept", required_only(R"(, "user_name": "")"),
       [](Settings& s) { s.user_name = ""; }},
      {"whole opacity", replaced(required_only(), "0.93", "1"),
       [](Settings& s) { s.sorv_bar_opacity = 1.0f; }},
      {"opacity near the float limit", replaced(required_only(), "0.93", "3.4e38"),
       [](Settings& s) { s.sorv_bar_opacity = 3.4e38f; }},
      {"largest counter", required_only(R"(, "cloud_consent_version": 4294967295)"),
       [](Settings& s) { s.cloud_consent_version = 4294967295u; }},
      {"lists", required_only(R"(, "spoken_languages": ["es", "en"], "term_packs": [])"),
       [](Settings& s) {
         s.spoken_languages = {"es", "en"};
       }},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_TRUE(parsed) << c.rule << ": " << parsed.error().text();
    // The baseline is parsed again for every case, so one lambda's edits never reach later cases.
    Settings expected = *parse_settings(required_only());
    c.expected(expected);
    EXPECT_EQ(*parsed, expected) << c.rule;
  }
}

TEST(SettingsReaderTest, AbsentKeysTakeTheirIfMissingValues) {
  auto parsed = parse_settings(required_only());
  ASSERT_TRUE(parsed) << parsed.error().text();
  Settings expected = sorv_lib::default_settings();
  // The four fields where a missing key differs from a fresh record.
  expected.hands_free_hotkey.reset();
  expected.settings_migrations = 0;
  expected.proxy_url.reset();
  expected.tap_latches = false;
  EXPECT_EQ(*parsed, expected);
  // An absent paste_last_hotkey is not null but takes this value, which default_settings shares,
  // since the records compared equal above.
  EXPECT_EQ(parsed->paste_last_hotkey, "Shift+Alt+Z");
}

// A written fresh record must read back equal. That includes the four fields whose if-missing
// values differ, because the writer emits them all.
TEST(SettingsReaderTest, FreshRecordReadsBackEqual) {
  auto written = write_settings_json(sorv_lib::default_settings());
  ASSERT_TRUE(written);
  auto parsed = parse_settings(*written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sorv_lib::default_settings());
}

// Enumeration texts are lower case, and parsing matches them exactly, with no case folding and no
// trimming of spaces.
TEST(SettingsReaderTest, EnumerationTextsAreExact) {
  using sorv_lib::enum_text;
  using sorv_lib::parse_enum_text;
  // QuickMode is written through its own function instead of enum_text.
  EXPECT_EQ(sorv_lib::serialize_quick_mode(sorv_lib::QuickMode::Prompt), "prompt");
  EXPECT_EQ(enum_text(sorv_lib::Style::Empathetic), "empathetic");
  EXPECT_EQ(enum_text(sorv_lib::UiLanguage::Ja), "ja");
  EXPECT_EQ(enum_text(sorv_lib::Mode::Collaborate), "collaborate");
  EXPECT_EQ(enum_text(sorv_lib::FmtMode::Literal), "literal");
  EXPECT_EQ(parse_enum_text<sorv_lib::Theme>("dark"), sorv_lib::Theme::Dark);
  EXPECT_FALSE(parse_enum_text<sorv_lib::Theme>("Dark"));
  EXPECT_FALSE(parse_enum_text<sorv_lib::QuickMode>(" raw"));
}

}  // namespace
