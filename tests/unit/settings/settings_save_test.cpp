// Changing settings: the page's patch (decoding and normalisation), the save rule with its
// consent reset and failure paths, and snapshots taken while saves run.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory/faulty_file_system.h"
#include "settings/settings.h"
#include "support/test_support.h"
#include "support/write_faults.h"

namespace {

using sorv_lib::apply_settings_patch;
using sorv_lib::deserialize_settings_patch;
using sorv_lib::modify_settings;
using sorv_lib::Settings;
using sorv_lib::settings_snapshot;
using sorv_lib::SettingsPatch;
using sorv_lib::platform::FaultyFileSystem;

// Parses a patch text and fails the current test with the parser's message if the text is refused.
// The empty patch it then returns lets the caller carry on, so a bad case shows up as one failure
// rather than stopping the whole table.
SettingsPatch patch_from(std::string_view text) {
  auto patch = sorv_lib::parse_settings_patch(text);
  EXPECT_TRUE(patch) << text << ": " << patch.error().text();
  return patch.value_or(SettingsPatch{});
}

// Each case builds its expected patch by running its lambda on an empty SettingsPatch, so any
// field the lambda leaves alone must stay absent after decoding.
TEST(SettingsPatchTest, Decoding) {
  struct Case {
    const char* text;
    std::function<void(SettingsPatch&)> expected;  // applied to an empty patch
  };
  const std::vector<Case> cases = {
      {"{}", [](SettingsPatch&) {}},
      {R"({"language": null, "sorv_bar_opacity": null, "term_packs": null})",
       [](SettingsPatch&) {}},  // null leaves a two-state field alone
      {R"({"mic_id": null, "user_email": null})",
       [](SettingsPatch& p) {
         // emplace() engages the outer optional with an empty inner one. The field is then in the
         // patch with the value "none", which is how a null in the text asks to clear a clearable
         // field.
         p.mic_id.emplace();
         p.user_email.emplace();
       }},
      {R"({"mic_id": "hw:1", "hotkey_mode": "toggle", "sorv_bar_opacity": 1})",
       [](SettingsPatch& p) {
         // A set value is the outer optional holding an inner optional with the text. The integer
         // 1 for the opacity decodes to 1.0f.
         p.mic_id = std::optional<std::string>("hw:1");
         p.hotkey_mode = sorv_lib::HotkeyMode::Toggle;
         p.sorv_bar_opacity = 1.0f;
       }},
      {R"({"unknown": {"x": 1}, "Hotkey": "A", "settings_migrations": 0,
           "autostart_exe_path": "/x"})",
       [](SettingsPatch&) {}},  // not part of a patch: skipped
      {R"({"spoken_languages": ["es", "en"], "cloud_consent_version": 1})",
       [](SettingsPatch& p) {
         p.spoken_languages = std::vector<std::string>{"es", "en"};
         p.cloud_consent_version = 1u;
       }},
  };
  for (const auto& c : cases) {
    SettingsPatch expected;
    c.expected(expected);
    EXPECT_EQ(patch_from(c.text), expected) << c.text;
    // The already parsed form decodes the same way.
    auto from_value = deserialize_settings_patch(nlohmann::json::parse(c.text));
    // The already parsed JSON must be accepted too, or there is nothing to compare.
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, expected) << c.text;
  }
}

// Each text must give an error result with a non-empty message, never a patch holding just the
// fields that did decode.
TEST(SettingsPatchTest, DecodingRefusesTheWholePatch) {
  for (const char* text : {
           R"({"mic_id": "a", "mic_id": "b"})",              // a key twice
           R"({"hotkey_mode": "Toggle"})",                   // enumerations are exact
           R"({"cloud_consent_version": -1})",               // strict counter
           R"({"cloud_consent_version": 0.5})",              //
           R"({"sorv_bar_opacity": 1e39})",                  // beyond a float
           R"({"sorv_bar_opacity": "0.5"})",                 //
           R"({"theme": "dark", "polish_enabled": "yes"})",  // one bad value spoils all
           R"({"user_name": 5})",                            // clearable texts still need a text
           R"({"term_packs": [null]})",                      //
           R"([])",                                          // not an object
           R"({"language": "es"} x)",                        // text after it
       }) {
    auto patch = sorv_lib::parse_settings_patch(text);
    ASSERT_FALSE(patch) << text;
    EXPECT_FALSE(patch.error().text().empty()) << text;
  }
}

// Applying a patch normalises values. Opacity is clamped to the range 0.2 to 1.0. The email is
// trimmed of Unicode spaces and lower-cased, the name is trimmed, and the proxy is trimmed and
// loses trailing slashes. Any of these three that ends up blank clears the field; for example "/"
// loses its slash and becomes empty.
TEST(SettingsPatchTest, NormalisationWhenApplied) {
  // Gives email, name, microphone and term packs non-default values, so that the clearing and
  // replacing cases change something visible.
  Settings base = sorv_lib::default_settings();
  base.user_email = "old@example.com";
  base.user_name = "Old";
  base.mic_id = "hw:0";
  base.term_packs = {"medical_en", "legal_en"};
  struct Case {
    const char* patch;
    std::function<void(Settings&)> expected;  // applied to `base`
  };
  // Opacity cases: 0.05 and -3 both land on the 0.2 floor, 7 on the 1.0 ceiling, and 0.5 is inside
  // the range and kept. The email case keeps its non-ASCII letters but lower-cases them, Ú to ú
  // and Ñ to ñ.
  const std::vector<Case> cases = {
      {R"({"sorv_bar_opacity": 0.05})", [](Settings& s) { s.sorv_bar_opacity = 0.2f; }},
      {R"({"sorv_bar_opacity": 7})", [](Settings& s) { s.sorv_bar_opacity = 1.0f; }},
      {R"({"sorv_bar_opacity": -3})", [](Settings& s) { s.sorv_bar_opacity = 0.2f; }},
      {R"({"sorv_bar_opacity": 0.5})", [](Settings& s) { s.sorv_bar_opacity = 0.5f; }},
      {R"({"user_email": " \u00a0Ana.NÚÑEZ@Example.COM\t"})",
       [](Settings& s) { s.user_email = "ana.núñez@example.com"; }},
      {R"({"user_email": "   "})", [](Settings& s) { s.user_email.reset(); }},
      {R"({"user_email": ""})", [](Settings& s) { s.user_email.reset(); }},
      {R"({"user_email": null})", [](Settings& s) { s.user_email.reset(); }},
      {R"({"user_name": "  Ana María  "})", [](Settings& s) { s.user_name = "Ana María"; }},
      {R"({"user_name": " "})", [](Settings& s) { s.user_name.reset(); }},
      {R"({"proxy_url": "  http://127.0.0.1:8787/// "})",
       [](Settings& s) { s.proxy_url = "http://127.0.0.1:8787"; }},
      {R"({"proxy_url": "/"})", [](Settings& s) { s.proxy_url.reset(); }},
      {R"({"proxy_url": "   "})", [](Settings& s) { s.proxy_url.reset(); }},
      {R"({"mic_id": null})", [](Settings& s) { s.mic_id.reset(); }},
      {R"({"mic_id": " hw:2 "})", [](Settings& s) { s.mic_id = " hw:2 "; }},  // as given
      {R"({"hotkey": " Ctrl+A ", "language": ""})",
       [](Settings& s) {
         s.hotkey = " Ctrl+A ";  // texts other than the three are stored as given
         // An empty language is stored as the empty text, unlike a blank email, name or proxy,
         // which clears the field.
         s.language = "";
       }},
      {R"({"language": null})", [](Settings&) {}},
      {R"({"term_packs": ["sales_es"]})",
       [](Settings& s) { s.term_packs = {"sales_es"}; }},  // replaced, not merged
      {R"({"hands_free_hotkey": null, "paste_last_hotkey": "Ctrl+Alt+V"})",
       [](Settings& s) {
         // hands_free_hotkey is clearable, so null resets it; the text given for paste_last_hotkey
         // is set unchanged.
         s.hands_free_hotkey.reset();
         s.paste_last_hotkey = "Ctrl+Alt+V";
       }},
      {R"({"cloud_consent_version": 3, "quick_mode": "raw", "fmt_mode": "smart"})",
       [](Settings& s) {
         s.cloud_consent_version = 3;  // the consent reset belongs to the save rule
         // Enumerations decode only from their exact lower-case names, here raw and smart.
         s.quick_mode = sorv_lib::QuickMode::Raw;
         s.fmt_mode = sorv_lib::FmtMode::Smart;
       }},
  };
  for (const auto& c : cases) {
    Settings expected = base;
    c.expected(expected);
    Settings patched = base;
    apply_settings_patch(patch_from(c.patch), patched);
    EXPECT_EQ(patched, expected) << c.patch;
  }
}

// The fixture differs from the defaults in every patchable field, so a patch of the whole file
// shows which fields a patch can change.
TEST(SettingsPatchTest, APatchOfAWholeFileChangesEveryFieldButTheTwoFixedOnes) {
  std::string text = sorv_test::read_file(sorv_test::source_dir() /
                                          "tests/fixtures/settings/every_field_changed.json");
  // Replaces the first "Escape", quotes included, which is 8 characters, with "F12". If the
  // fixture lost that text, find would return npos and replace would throw std::out_of_range.
  text.replace(text.find("\"Escape\""), 8, "\"F12\"");
  auto file = sorv_lib::parse_settings(text);
  ASSERT_TRUE(file) << file.error().text();
  const Settings defaults = sorv_lib::default_settings();
  // The text differs from the defaults in every field a patch may change.
#define SORV_EXPECT_CHANGED(name, type, fresh, missing, patch)      \
  if constexpr (!std::is_same_v<sorv_lib::settings_patch::patch,    \
                                sorv_lib::settings_patch::Fixed>) { \
    EXPECT_NE(file->name, defaults.name) << #name;                  \
  }
  // Expands the check once for each settings field; of the five arguments SORV_SETTINGS_FIELDS
  // passes, only the name and the patch kind are used.
  SORV_SETTINGS_FIELDS(SORV_EXPECT_CHANGED)
#undef SORV_EXPECT_CHANGED

  Settings patched = defaults;
  apply_settings_patch(patch_from(text), patched);
  Settings expected = *file;
  // The two Fixed fields are not patchable, so the patched record keeps their default values.
  expected.settings_migrations = defaults.settings_migrations;
  expected.autostart_exe_path = defaults.autostart_exe_path;
  expected.user_name = "Ana \"Q\" Núñez";  // trimmed by the patch
  EXPECT_EQ(patched, expected);
}

// Both absent counts as equal. An absent value never equals a present one, even the empty text.
// Present values match after trimming Unicode spaces and lower-casing.
TEST(SettingsPatchTest, EqIgnoreCaseOpt) {
  using sorv_lib::eq_ignore_case_opt;
  using Opt = std::optional<std::string>;
  EXPECT_TRUE(eq_ignore_case_opt(Opt(), Opt()));
  EXPECT_FALSE(eq_ignore_case_opt(Opt("a@b.c"), Opt()));
  EXPECT_FALSE(eq_ignore_case_opt(Opt(), Opt("")));
  EXPECT_TRUE(eq_ignore_case_opt(Opt(" Ana@B.C "), Opt("ana@b.c")));
  EXPECT_TRUE(eq_ignore_case_opt(Opt("ÑU@x.io"), Opt("\u2003ñu@X.IO")));
  EXPECT_FALSE(eq_ignore_case_opt(Opt("ana@b.c"), Opt("anna@b.c")));
}

// The held record over a real temporary data folder, with failures injectable.
class SaveRuleTest : public ::testing::Test {
 protected:
  // Starts at consent 1 with both an email and a proxy set, so the consent-reset cases can see a
  // drop to 0.
  static Settings start_record() {
    Settings held = sorv_lib::default_settings();
    held.cloud_consent_version = 1;
    held.user_email = "ana@example.com";
    held.proxy_url = "https://a.example";
    return held;
  }

  // Reads what is on disk now, to compare with the held record.
  std::string file() const { return sorv_test::read_file(held_.path()); }

  sorv_test::TempDir dir_;
  // Lets a test make writes fail and later heal them; the holder writes through it.
  std::shared_ptr<FaultyFileSystem> files_ = std::make_shared<FaultyFileSystem>();
  // Declared after dir_ and files_ because members are initialised in declaration order and the
  // holder needs both.
  sorv_lib::SettingsHolder held_{files_, dir_ / "settings.json", start_record()};
};

TEST_F(SaveRuleTest, SavesAndReturnsTheNewRecord) {
  auto saved = modify_settings(held_, [](Settings& s) { s.theme = sorv_lib::Theme::Dark; });
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->theme, sorv_lib::Theme::Dark);
  EXPECT_EQ(settings_snapshot(held_), *saved);
  EXPECT_EQ(file(), *sorv_lib::write_settings_json(*saved));
  // The saved file must be readable and writable by its owner only.
  EXPECT_EQ(sorv_test::mode_of(held_.path()), 0600u);
}

// Consent drops to 0 when the saved email or proxy differs from the held one after normalisation.
// The email is compared ignoring case and surrounding space, the proxy byte for byte. A patch that
// also sets consent 1 is still reset.
TEST_F(SaveRuleTest, ConsentResetWhenEmailOrBackendChanges) {
  struct Case {
    const char* patch;
    uint32_t expected_consent;
  };
  const std::vector<Case> cases = {
      {R"({"theme": "dark"})", 1},
      {R"({})", 1},
      {R"({"user_email": "  ANA@Example.com "})", 1},  // same address, other case and spacing
      {R"({"user_email": "bob@example.com"})", 0},
      {R"({"user_email": null})", 0},
      {R"({"proxy_url": "https://a.example///"})", 1},  // the same once normalised
      {R"({"proxy_url": "https://A.example"})", 0},     // compared byte for byte
      {R"({"proxy_url": null})", 0},
      {R"({"cloud_consent_version": 1, "proxy_url": "https://b.example"})", 0},
      {R"({"cloud_consent_version": 1, "user_email": "bob@example.com"})", 0},
  };
  const Settings start = settings_snapshot(held_);
  for (const auto& c : cases) {
    // Puts the starting record back before each case, so that every case compares against consent
    // 1 with the original email and proxy.
    held_.hold(start);
    const SettingsPatch patch = patch_from(c.patch);
    auto saved = modify_settings(held_, [&](Settings& s) { apply_settings_patch(patch, s); });
    ASSERT_TRUE(saved) << c.patch;
    EXPECT_EQ(saved->cloud_consent_version, c.expected_consent) << c.patch;
    // The file on disk must carry the same consent as the returned record.
    EXPECT_EQ(sorv_lib::parse_settings(file())->cloud_consent_version, c.expected_consent)
        << c.patch;
  }
  // A change that sets a consent with nothing else changed keeps it.
  auto saved = modify_settings(held_, [](Settings& s) { s.cloud_consent_version = 1; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->cloud_consent_version, 1u);
}

// The failing change would also have reset consent; nothing of it may reach memory or disk.
TEST_F(SaveRuleTest, FailedWriteLeavesMemoryAndFileUnchanged) {
  // A first save with no change writes the file, so file_before has content to compare.
  ASSERT_TRUE(modify_settings(held_, [](Settings&) {}));
  const std::string file_before = file();
  const Settings before = settings_snapshot(held_);

  files_->fail_writes("Read-only file system (os error 30)");
  auto saved = modify_settings(held_, [](Settings& s) {
    s.hotkey = "Ctrl+Alt+D";
    s.user_email = "bob@example.com";
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), sorv_lib::AppError::Kind::Io);
  // Io errors are formatted as "io: " followed by the system's message.
  EXPECT_EQ(sorv_lib::fmt_app_error(saved.error()), "io: Read-only file system (os error 30)");
  EXPECT_EQ(settings_snapshot(held_), before);
  EXPECT_EQ(file(), file_before);

  // After healing, the next save succeeds from the held record the failed one left untouched.
  files_->heal();
  saved = modify_settings(held_, [](Settings& s) { s.hotkey = "Ctrl+Alt+D"; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(settings_snapshot(held_).hotkey, "Ctrl+Alt+D");
}

// The helper gets three steps: one that restores the held record and the file, the save itself,
// and a check given the run and the save's result. In runs where the fault hit, the save must fail
// with the full-disk error and leave both the held record and the file as they were.
TEST_F(SaveRuleTest, EveryWriteFailureKeepsTheOldFileAndTheNextSaveWorks) {
  const Settings before = start_record();
  const std::string file_before = *sorv_lib::write_settings_json(before);
  const auto change = [](Settings& s) {
    s.hotkey = "Ctrl+Alt+D";
    s.user_email = "bob@example.com";
  };
  Settings after = before;
  change(after);
  // The change of email resets consent, so a good save must produce consent 0.
  after.cloud_consent_version = 0;
  sorv_test::walk_both_write_faults(
      *files_,
      [&] {
        held_.hold(before);
        // Rewrites the file as well, since a successful earlier run replaced it.
        sorv_test::write_file(held_.path(), file_before);
      },
      [&] { return modify_settings(held_, change); },
      [&](const sorv_test::WriteFaultRun& run, sorv_lib::Result<Settings> saved) {
        if (run.failed) {
          ASSERT_FALSE(saved);
          EXPECT_EQ(sorv_lib::fmt_app_error(saved.error()),
                    "io: No space left on device (os error 28)");
          EXPECT_EQ(settings_snapshot(held_), before);
          EXPECT_EQ(file(), file_before);
          saved = modify_settings(held_, change);  // healed: the same save goes through
        }
        // saved may have been reassigned above, so these checks cover both faulted and clean runs.
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(*saved, after);
        EXPECT_EQ(settings_snapshot(held_), after);
        EXPECT_EQ(file(), *sorv_lib::write_settings_json(after));
        // No temporary file stays behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
      });
}

// A record that cannot be written as JSON fails with an Other error whose text starts with "json:
// ", and neither the held record nor the file changes.
TEST_F(SaveRuleTest, UnwritableRecordIsAJsonErrorAndChangesNothing) {
  ASSERT_TRUE(modify_settings(held_, [](Settings&) {}));
  const std::string file_before = file();
  const Settings before = settings_snapshot(held_);
  // \xfe is not valid UTF-8, so the JSON writer cannot produce text for this path.
  auto saved = modify_settings(held_, [](Settings& s) { s.autostart_exe_path = "/opt/\xfe"; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), sorv_lib::AppError::Kind::Other);
  EXPECT_TRUE(sorv_lib::fmt_app_error(saved.error()).starts_with("json: "));
  EXPECT_EQ(settings_snapshot(held_), before);
  EXPECT_EQ(file(), file_before);
}

// Four reader threads take snapshots while one saver makes kSaves saves.
TEST_F(SaveRuleTest, SnapshotsDuringSavesSeeWholeRecords) {
  // The saver keeps three fields in step; a reader that ever saw them apart would have
  // read a half-changed record.
  constexpr int kSaves = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  ASSERT_TRUE(modify_settings(held_, [](Settings& s) {
    // Starts all three fields at k0, so the readers' check holds before the first save.
    s.hotkey = s.language = "k0";
    s.term_packs = {"k0"};
  }));
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Settings s = settings_snapshot(held_);
        if (s.hotkey != s.language || s.term_packs.size() != 1 || s.term_packs[0] != s.hotkey) {
          ++torn;
        }
        ++reads;
        // Lets the saver at the lock: back-to-back snapshots would starve it for seconds.
        std::this_thread::yield();
      }
    });
  }
  std::thread saver([&] {
    for (int i = 1; i <= kSaves; ++i) {
      const std::string value = "k" + std::to_string(i);
      auto saved = modify_settings(held_, [&](Settings& s) {
        s.hotkey = value;
        s.language = value;
        s.term_packs = {value};
      });
      // A failed save counts as torn too, so the final zero also asserts that every save
      // succeeded.
      if (!saved) ++torn;
    }
  });
  saver.join();
  // Set only after the saver is done, so the readers overlap every save.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // At least one snapshot was taken, so the zero count tested something.
  EXPECT_GT(reads.load(), 0);
  // The last save wins: k200 in memory, and the file parses to the same record.
  EXPECT_EQ(settings_snapshot(held_).hotkey, "k" + std::to_string(kSaves));
  EXPECT_EQ(*sorv_lib::parse_settings(file()), settings_snapshot(held_));
}

}  // namespace
