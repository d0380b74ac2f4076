/*
 * Checks the multipart form that carries one dictation take to the relay. build_relay_form turns
 * encoded audio, a request id and RelayFormOptions, usually derived from Settings by
 * relay_form_options, into a content type and a body made of byte pieces. Each body is joined and
 * handed to an external Python script that parses it independently, so the tests check the wire
 * bytes rather than the builder's own view of them. The last test checks relay_time_limit on its
 * own.
 */
#include "dictation/relay_form.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/encode.h"
#include "support/command.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using sorv_test::run_command;
using sorv_test::shell_quote;

// A 220 Hz sine at amplitude 8000 sampled at 16 kHz, so 16000 samples make one second; a steady
// tone gives the FLAC encoder real audio to compress and the flac tool something to verify.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 220 * double(i) / 16000));
  }
  return out;
}

// The form as Python's email package reads it: the parts in order, file parts saved.
nlohmann::json parse_with_python(const RelayUpload& upload, const sorv_test::TempDir& dir) {
  // Joining the pieces in order yields exactly the bytes sent on the wire; the script gets the
  // body path, the content type (which carries the boundary it must split on) and the directory
  // where it saves file parts.
  std::string body;
  for (const auto& piece : upload.body) body += piece.bytes;
  sorv_test::write_file(dir / "body", body);
  auto result =
      run_command("/usr/bin/python3 " +
                  shell_quote((sorv_test::source_dir() / "tests/support/parse_form.py").string()) +
                  " " + shell_quote((dir / "body").string()) + " " +
                  shell_quote(upload.content_type) + " " + shell_quote(dir.path().string()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // Parsing with exceptions off yields a discarded value when the script prints something other
  // than JSON, so every caller checks is_array before indexing.
  return nlohmann::json::parse(result.output, nullptr, false);
}

// Sets each setting that adds or changes a part, then the fields that exist only on
// RelayFormOptions, so the form carries every one of the 23 named parts checked below.
RelayFormOptions every_part() {
  Settings s = default_settings();
  s.language = "de";
  s.style = Style::VeryCasual;
  s.mode = Mode::Prompt;
  s.term_packs = {"medical", "legal"};
  s.spoken_languages = {"de", "en"};
  s.fmt_mode = FmtMode::Smart;
  s.fmt_ampm = true;
  s.voice_commands_off = {"new line"};
  RelayFormOptions o = relay_form_options(s);
  o.fmt_chatcasual = true;
  o.client_timing = "mic=12;ctx=3;warm=1";
  o.app_cat = "work_chat";
  o.no_store = true;
  // A non-ASCII previous character checks that UTF-8 text survives the form encoding; the false
  // member is what shows up as ins_field_start "false".
  o.caret = CaretContext{"é", false};
  return o;
}

TEST(RelayForm, IndependentParserReadsTheTwentyFourPartsInOrderAndFlacPassesItsTest) {
  sorv_test::TempDir dir;
  auto flac = encode::encode_flac(tone(16000), 16000);
  ASSERT_TRUE(flac);
  const EncodedAudio audio = flac_audio(*flac);
  RelayUpload upload = build_relay_form(audio, "17f0a-0", every_part());
  EXPECT_TRUE(upload.content_type.starts_with("multipart/form-data; boundary="));
  // The audio is not copied into the body: the body refers to the encoded bytes.
  ASSERT_EQ(upload.body.size(), 3u);
  EXPECT_EQ(static_cast<const void*>(upload.body[1].bytes.data()),
            static_cast<const void*>(audio.bytes->data()));
  EXPECT_EQ(upload.body[1].bytes.size(), audio.bytes->size());

  nlohmann::json parts = parse_with_python(upload, dir);
  ASSERT_TRUE(parts.is_array()) << parts.dump();
  // Order matters: the parser reports parts as they appear in the body. Values not set in
  // every_part, such as polish and fmt_fillers, come from default_settings through
  // relay_form_options.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"language", "de"},
      {"style", "verycasual"},
      {"mode", "prompt"},
      {"formatting", "true"},
      {"polish", "true"},
      {"packs", "medical,legal"},
      {"spoken", "de,en"},
      {"fmt_mode", "smart"},
      {"fmt_fillers", "true"},
      {"fmt_selfcorrect", "true"},
      {"fmt_lists", "true"},
      {"fmt_ampm", "true"},
      {"fmt_handles", "true"},
      {"fmt_chatcasual", "true"},
      {"request_id", "17f0a-0"},
      {"source", "windows"},
      {"app_version", "1.47.0"},
      {"cmd_off", "new line"},
      {"client_timing", "mic=12;ctx=3;warm=1"},
      {"app_cat", "work_chat"},
      {"no_store", "1"},
      {"ins_field_start", "false"},
      {"ins_prev_char", "é"},
  };
  // The extra part is the audio file, which must come first.
  ASSERT_EQ(parts.size(), expected.size() + 1);
  EXPECT_EQ(parts[0]["name"], "file");
  EXPECT_EQ(parts[0]["filename"], "audio.flac");
  EXPECT_EQ(parts[0]["content_type"], "audio/flac");
  // For a file part the script reports the saved byte count as its value rather than the content.
  EXPECT_EQ(parts[0]["value"], flac->size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(parts[i + 1]["name"], expected[i].first);
    EXPECT_EQ(parts[i + 1]["value"], expected[i].second);
    EXPECT_TRUE(parts[i + 1]["filename"].is_null());
  }
  // The flac tool tests the file the script saved under the part's filename, so this proves the
  // audio arrived through parsing byte for byte intact.
  auto check = run_command("flac -t -s " + shell_quote((dir / "audio.flac").string()) + " 2>&1");
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST(RelayForm, OptionalPartsAndSwitchedOffSectionsFollowTheTakesChoices) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> settings;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  // Each case changes default settings and lists parts whose values must match and parts that must
  // not be sent at all: turning a section off sends "none" or "false" instead of dropping the
  // part, an empty pack list still sends an empty packs part, while an empty cmd_off list and
  // unset options omit theirs.
  const std::vector<Case> cases = {
      {"tone off, intent on",
       [](Settings& s) {
         s.tone_enabled = false;
         s.mode = Mode::Build;
       },
       {{"style", "none"}, {"mode", "build"}},
       {}},
      {"intent off", [](Settings& s) { s.intent_enabled = false; }, {{"mode", "none"}}, {}},
      {"smart formatting off",
       [](Settings& s) { s.smart_formatting = false; },
       {{"formatting", "false"}, {"fmt_lists", "false"}},
       {}},
      {"empty lists: packs stays, cmd_off goes",
       [](Settings&) {},
       {{"packs", ""}, {"spoken", ""}},
       {"cmd_off", "client_timing", "app_cat", "no_store", "ins_field_start", "ins_prev_char"}},
  };
  auto flac = encode::encode_flac(tone(4096), 16000);
  ASSERT_TRUE(flac);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sorv_test::TempDir dir;
    Settings s = default_settings();
    c.settings(s);
    auto parts =
        parse_with_python(build_relay_form(flac_audio(*flac), "1-1", relay_form_options(s)), dir);
    ASSERT_TRUE(parts.is_array());
    std::map<std::string, std::string> by_name;
    for (const auto& p : parts) {
      // Only non-file parts go into the map, so the audio part can never match a name being
      // checked.
      if (p["filename"].is_null()) by_name[p["name"]] = p["value"];
    }
    for (const auto& [name, value] : c.present) EXPECT_EQ(by_name[name], value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(by_name.contains(name)) << name;
    // Seventeen is the 23 named parts of the full form minus the six optional ones the last case
    // lists as absent, so no case may add or drop any other part.
    EXPECT_EQ(parts.size(), 18u);  // the file and the seventeen parts always sent
  }
}

TEST(RelayForm, TimeLimitGrowsWithTheUploadUpToNinetySeconds) {
  constexpr std::size_t MiB = 1'048'576;
  struct Case {
    std::size_t bytes;
    long seconds;
  };
  // The expected seconds fit 26 plus 2 per whole MiB, never below 30 and never above 90: 10 MiB +
  // 7 bytes has 10 whole MiB, giving 46; 3 MiB - 1 byte has only 2, giving 30; 32 MiB gives
  // exactly 90.
  for (auto c : {Case{0, 30}, Case{MiB * 5 / 2, 30}, Case{3 * MiB - 1, 30}, Case{3 * MiB, 32},
                 Case{10 * MiB + 7, 46}, Case{32 * MiB, 90}, Case{40 * MiB, 90}}) {
    EXPECT_EQ(relay_time_limit(c.bytes).count(), c.seconds) << c.bytes;
  }
}

}  // namespace
}  // namespace sorv_lib
