// Loading "settings.json" at start-up: missing, unreadable and unusable files, the backend
// URL replacement and the two hotkey migrations with their log lines.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ground/build_config.h"
#include "ground/text.h"
#include "platform/memory/faulty_file_system.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/write_faults.h"
#include "unit/settings/required_settings.h"

namespace {

using sorv_lib::load_settings;
using sorv_lib::Settings;
using sorv_lib::platform::FaultyFileSystem;
using sorv_test::required_only;

// Gives the JSON for an optional hotkey: the text in quotes, or null when absent. No escaping is
// applied.
std::string json_text(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : "null";
}

// Each test gets a fresh temporary directory and a FaultyFileSystem that load_settings reads and
// writes through. Tests turn read or write faults on to see how loading copes.
class SettingsLoadTest : public ::testing::Test {
 protected:
  // load_settings is given the directory and uses settings.json inside it; this is that path.
  std::filesystem::path path() const { return dir_ / "settings.json"; }
  std::shared_ptr<FaultyFileSystem> files_ = std::make_shared<FaultyFileSystem>();
  sorv_test::TempDir dir_;
};

// An absent file counts as a first start: defaults come back, no file is created and nothing is
// logged.
TEST_F(SettingsLoadTest, MissingFileGivesDefaultsAndWritesNothing) {
  sorv_test::LogCapture log;
  auto loaded = load_settings(*files_, dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sorv_lib::default_settings());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsLoadTest, UnreadableFileIsAnIoError) {
  // A directory at the file's path cannot be read, and that failure is returned as an Io error
  // instead of falling back to defaults.
  std::filesystem::create_directory(path());  // a folder where the file should be
  auto loaded = load_settings(*files_, dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), sorv_lib::AppError::Kind::Io);

  std::filesystem::remove(path());
  sorv_test::write_file(path(), required_only());
  // With a valid file in place, an injected read fault must surface too, formatted with the OS
  // message and its error number.
  files_->fail_reads();
  loaded = load_settings(*files_, dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(sorv_lib::fmt_app_error(loaded.error()), "io: Input/output error (os error 5)");
}

TEST_F(SettingsLoadTest, UnusableFileIsKeptAsBadCopyBeforeAnySave) {
  // A file torn by a crash of an older version: without the copy, the next save would
  // replace every setting the user had.
  const std::string torn = R"({"hotkey": "Ctrl+Alt+D", "hotkey_mode": "toggle", "langu)";
  sorv_test::write_file(path(), torn);
  sorv_test::LogCapture log;
  auto loaded = load_settings(*files_, dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sorv_lib::default_settings());
  EXPECT_EQ(sorv_test::read_file(path()), torn);  // left in place until the next save
  EXPECT_EQ(sorv_test::read_file(dir_ / "settings.json.bad"), torn);
  // Exactly one warning is logged, and it names the copy so the old settings can be found.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning settings file ")) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("settings.json.bad"), std::string::npos);
}

TEST_F(SettingsLoadTest, ABinaryFilesBytesReachTheLogAsText) {
  // An image saved over the settings: the parser's message quotes the byte it stopped at.
  const std::string binary = "\x89PNG\r\n\x1a\n";
  sorv_test::write_file(path(), binary);
  sorv_test::LogCapture log;
  ASSERT_TRUE(load_settings(*files_, dir_.path()));
  ASSERT_EQ(log.lines().size(), 1u);
  // A line equal to its lossy UTF-8 form holds no invalid sequences, so the quoted byte reached
  // the log as text.
  EXPECT_EQ(sorv_lib::utf8_lossy(log.lines()[0]), log.lines()[0]) << log.lines()[0];
  EXPECT_EQ(sorv_test::read_file(dir_ / "settings.json.bad"), binary);
}

TEST_F(SettingsLoadTest, EachUnusableFileIsKeptBesideTheEarlierOnes) {
  // Damaged at one start, saved again with the defaults, damaged differently later: the copy
  // of the first file (with the user's settings in it) stays; a start that finds the same
  // damaged file again keeps no second copy of it.
  const std::string first = R"({"hotkey": "Ctrl+Alt+D", "hotkey_mode": "toggle", "langu)";
  const std::string second = "\x01\x02 not json";
  const std::string third = R"({"hotkey": 5})";
  // The user is told once per damaged file: a start that meets it again keeps quiet.
  struct Start {
    const std::string& text;
    const char* kept;  // nullptr: nothing to tell
  };
  // Trace: the first text is copied to .bad. The same text again matches .bad, so it is neither
  // copied nor reported. The second and third texts take the next free suffixes, .1 and .2. The
  // second text again matches .bad.1 and stays quiet.
  for (const Start& start : {Start{first, "settings.json.bad"}, Start{first, nullptr},
                             Start{second, "settings.json.bad.1"},
                             Start{third, "settings.json.bad.2"}, Start{second, nullptr}}) {
    sorv_test::write_file(path(), start.text);
    std::optional<sorv_lib::UnusableSettings> unusable;
    // The out-parameter is filled only when a new copy was kept, and then it holds that copy's
    // path.
    auto loaded = load_settings(*files_, dir_.path(), &unusable);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sorv_lib::default_settings());
    ASSERT_EQ(unusable.has_value(), start.kept != nullptr);
    if (start.kept) {
      EXPECT_EQ(unusable->kept, dir_ / start.kept);
    }
  }
  EXPECT_EQ(sorv_test::read_file(dir_ / "settings.json.bad"), first);
  EXPECT_EQ(sorv_test::read_file(dir_ / "settings.json.bad.1"), second);
  EXPECT_EQ(sorv_test::read_file(dir_ / "settings.json.bad.2"), third);
  // Five starts with three distinct texts leave exactly three copies.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json.bad.3"));
}

TEST_F(SettingsLoadTest, NoRegularFileInPlaceIsReportedAndStartUpGoesOn) {
  // Neither may block the load (a FIFO without a writer) nor exhaust memory (/dev/zero).
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> rows[] = {
      {"not a regular file", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"not a regular file",
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"larger than 16 MiB",
       [](const auto& p) {
         sorv_test::write_file(p, required_only());
         std::filesystem::resize_file(p, sorv_lib::platform::kMaxFileBytes + 1);
       }},
  };
  for (const auto& [why, make] : rows) {
    // Each row puts something at settings.json that must not be read whole: a FIFO, a link to
    // /dev/zero, or a file one byte over kMaxFileBytes.
    make(path());
    sorv_test::LogCapture log;
    auto loaded = load_settings(*files_, dir_.path());
    ASSERT_TRUE(loaded) << why;
    EXPECT_EQ(*loaded, sorv_lib::default_settings());
    ASSERT_EQ(log.lines().size(), 1u);
    // Such a file is only reported, with the reason in parentheses, and no .bad copy is made for
    // it.
    EXPECT_EQ(log.lines()[0], "warning settings file " + path().string() + " is unusable (" + why +
                                  "); using the defaults");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json.bad"));
    // Removed so the next row can create its own kind of file at the same path.
    std::filesystem::remove(path());
  }
}

TEST_F(SettingsLoadTest, BadCopyThatCannotBeWrittenIsReported) {
  // "{}" parses but lacks the required keys, so it is unusable and would be copied. With writes
  // failing, the defaults still load and the single warning says the copy could not be kept.
  sorv_test::write_file(path(), "{}");
  files_->fail_writes();
  sorv_test::LogCapture log;
  auto loaded = load_settings(*files_, dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sorv_lib::default_settings());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("could not be kept"), std::string::npos) << log.lines()[0];
}

TEST_F(SettingsLoadTest, OldOrMissingBackendUrlIsReplacedInMemoryOnly) {
  const std::string earlier = sorv_lib::build::kEarlierDefaultBackendUrl;
  ASSERT_EQ(earlier.size(), 36u);
  // The three files hold the earlier default URL, an explicit null and no proxy_url key. Each
  // loads with the current default while cloud_consent_version stays as read.
  for (std::string proxy : {R"(, "proxy_url": ")" + earlier + "\"",
                            std::string(R"(, "proxy_url": null)"), std::string()}) {
    const std::string text =
        required_only(R"(, "settings_migrations": 2, "cloud_consent_version": 1)" + proxy);
    sorv_test::write_file(path(), text);
    auto loaded = load_settings(*files_, dir_.path());
    ASSERT_TRUE(loaded) << proxy;
    EXPECT_EQ(loaded->proxy_url, sorv_lib::build::kDefaultBackendUrl) << proxy;
    EXPECT_EQ(loaded->cloud_consent_version, 1u) << proxy;
    EXPECT_EQ(sorv_test::read_file(path()), text) << proxy;  // not written by itself
  }
  // Any other URL, even the earlier one with a trailing slash, is the user's own.
  sorv_test::write_file(
      path(), required_only(R"(, "settings_migrations": 2, "proxy_url": ")" + earlier + "/\""));
  EXPECT_EQ(load_settings(*files_, dir_.path())->proxy_url, earlier + "/");
}

// backend_url works from the loaded URL. Empty or blank text gives no backend, and surrounding
// spaces and trailing slashes are trimmed. Null has already become the default during loading.
TEST_F(SettingsLoadTest, AnEmptyBackendUrlIsKeptAndMeansOwnKeys) {
  struct Case {
    const char* file_value;  // the JSON of "proxy_url" in the file
    std::optional<std::string> backend;
  };
  const Case cases[] = {
      {R"("")", std::nullopt},
      {R"(" \t ")", std::nullopt},
      {R"(" https://relay.example.com// ")", "https://relay.example.com"},
      {"null", sorv_lib::build::kDefaultBackendUrl},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the file value being tested.
    SCOPED_TRACE(c.file_value);
    sorv_test::write_file(
        path(),
        required_only(std::string(R"(, "settings_migrations": 2, "proxy_url": )") + c.file_value));
    auto loaded = load_settings(*files_, dir_.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(sorv_lib::backend_url(*loaded), c.backend);
  }
}

// One row of the migration table: the file's counter and hotkeys, then the hotkeys and log lines
// expected after loading.
struct MigrationCase {
  const char* name;
  const char* migrations;  // the file's settings_migrations, nullptr when absent
  std::string hotkey;
  std::optional<std::string> hands_free;
  std::string expected_hotkey;
  std::optional<std::string> expected_hands_free;
  std::vector<std::string> expected_log;
};

// In these rows, migration 1 runs when the counter is absent or 0. It resets the listed old pairs
// to Ctrl+Space / Ctrl+Shift by exact, case-sensitive match and otherwise logs that custom keys
// were kept. Migration 2 runs when the counter is below 2 and replaces each Ctrl+Win+Space, the
// hands-free one first. A counter of 2 or more runs neither.
TEST_F(SettingsLoadTest, MigrationsWithTheirLogLines) {
  const std::vector<MigrationCase> cases = {
      {"old pair, no counter",
       nullptr,
       "Ctrl+Win",
       "Ctrl+Space",
       "Ctrl+Space",
       "Ctrl+Shift",
       {"info migration 1: hotkeys -> Ctrl+Space / Ctrl+Shift"}},
      {"old default pair",
       "0",
       "Ctrl+Space",
       "Ctrl+Shift+Space",
       "Ctrl+Space",
       "Ctrl+Shift",
       {"info migration 1: hotkeys -> Ctrl+Space / Ctrl+Shift"}},
      {"Ctrl+Z pair",
       "0",
       "Ctrl+Z",
       "Ctrl+Space",
       "Ctrl+Space",
       "Ctrl+Shift",
       {"info migration 1: hotkeys -> Ctrl+Space / Ctrl+Shift"}},
      {"both reserved: kept by 1, reset by 2",
       "0",
       "Ctrl+Win+Space",
       "Ctrl+Win+Space",
       "Ctrl+Space",
       "Ctrl+Shift",
       {"info migration 1: custom hotkeys kept as-is",
        "info migration 2: hands-free Ctrl+Win+Space (OS-reserved) -> Ctrl+Shift",
        "info migration 2: primary Ctrl+Win+Space (OS-reserved) -> Ctrl+Space"}},
      {"counter 1 runs only migration 2",
       "1",
       "Ctrl+Win+Space",
       "Ctrl+Space",
       "Ctrl+Space",
       "Ctrl+Space",
       {"info migration 2: primary Ctrl+Win+Space (OS-reserved) -> Ctrl+Space"}},
      {"comparisons are case-sensitive",
       "0",
       "ctrl+z",
       "Ctrl+Space",
       "ctrl+z",
       "Ctrl+Space",
       {"info migration 1: custom hotkeys kept as-is"}},
      {"no hands-free hotkey never matches",
       "0",
       "Ctrl+Z",
       std::nullopt,
       "Ctrl+Z",
       std::nullopt,
       {"info migration 1: custom hotkeys kept as-is"}},
      {"counter 2 migrates nothing",
       "2",
       "Ctrl+Win+Space",
       "Ctrl+Win+Space",
       "Ctrl+Win+Space",
       "Ctrl+Win+Space",
       {}},
      {"counter above 2 migrates nothing",
       "7",
       "Ctrl+Win",
       "Ctrl+Space",
       "Ctrl+Win",
       "Ctrl+Space",
       {}},
  };
  for (const auto& c : cases) {
    std::string extra = R"(, "hands_free_hotkey": )" + json_text(c.hands_free) +
                        R"(, "cloud_consent_version": 1, "user_email": "ana@example.com")";
    if (c.migrations) extra += std::string(R"(, "settings_migrations": )") + c.migrations;
    std::string file = required_only(extra);
    // The first "Ctrl+Space" in required_only is the hotkey value, 10 characters long, so this
    // swaps in the case's primary hotkey.
    file.replace(file.find("Ctrl+Space"), 10, c.hotkey);
    sorv_test::write_file(path(), file);

    sorv_test::LogCapture log;
    auto loaded = load_settings(*files_, dir_.path());
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->hotkey, c.expected_hotkey) << c.name;
    EXPECT_EQ(loaded->hands_free_hotkey, c.expected_hands_free) << c.name;
    EXPECT_EQ(log.lines(), c.expected_log) << c.name;
    EXPECT_EQ(loaded->cloud_consent_version, 1u) << c.name;  // no consent check on load

    // A load that migrates nothing leaves the file byte for byte. One that migrates writes back
    // the whole record.
    if (c.expected_log.empty()) {
      EXPECT_EQ(sorv_test::read_file(path()), file) << c.name;
    } else {
      // Written back at once, with the counter at 2 and the backend URL in place.
      EXPECT_EQ(loaded->settings_migrations, 2u) << c.name;
      EXPECT_EQ(loaded->proxy_url, sorv_lib::build::kDefaultBackendUrl) << c.name;
      EXPECT_EQ(sorv_test::read_file(path()), *sorv_lib::write_settings_json(*loaded)) << c.name;
    }
  }
}

// With writes failing, the migrated values and the counter of 2 stay in memory only. A warning
// carries the OS message, and the file keeps its old bytes with counter 1.
TEST_F(SettingsLoadTest, MigrationThatCannotBeWrittenIsLoggedAndKeptInMemory) {
  const std::string file =
      required_only(R"(, "hands_free_hotkey": "Ctrl+Win+Space", "settings_migrations": 1)");
  sorv_test::write_file(path(), file);
  files_->fail_writes("Read-only file system (os error 30)");
  sorv_test::LogCapture log;
  auto loaded = load_settings(*files_, dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->hands_free_hotkey, "Ctrl+Shift");
  EXPECT_EQ(loaded->settings_migrations, 2u);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "info migration 2: hands-free Ctrl+Win+Space (OS-reserved) -> Ctrl+Shift",
          "warning could not persist settings migration: Read-only file system (os error 30)"}));
  EXPECT_EQ(sorv_test::read_file(path()), file);
}

TEST_F(SettingsLoadTest, EveryWriteFailureOfALoadIsLoggedAndLosesNothing) {
  // A file the load writes back (a migration) and one it keeps a copy of (unusable).
  const std::string migrated =
      required_only(R"(, "hands_free_hotkey": "Ctrl+Win+Space", "settings_migrations": 1)");
  const std::string torn = R"({"hotkey": "Ctrl+Alt+D", "langu)";
  for (const std::string& text : {migrated, torn}) {
    SCOPED_TRACE(text);
    std::optional<sorv_test::LogCapture> log;
    sorv_test::walk_both_write_faults(
        *files_,
        [&] {
          std::filesystem::remove(dir_ / "settings.json.bad");
          sorv_test::write_file(path(), text);
          // Each run starts from the same state: no earlier copy, the original text on disk and a
          // fresh log capture.
          log.emplace();
        },
        [&] { return load_settings(*files_, dir_.path()); },
        [&](const sorv_test::WriteFaultRun& run, const sorv_lib::Result<Settings>& loaded) {
          ASSERT_TRUE(loaded) << loaded.error().text();
          std::string lines;
          for (const auto& line : log->lines()) lines += line + "\n";
          // The lines are taken out and the capture ends here, so the reload below is not checked
          // for log lines.
          log.reset();
          const std::string on_disk = sorv_test::read_file(path());
          if (text == migrated) {
            EXPECT_EQ(loaded->hands_free_hotkey, "Ctrl+Shift");
            EXPECT_EQ(loaded->settings_migrations, 2u);
            // The old file whole, or the migrated one.
            const std::string written = *sorv_lib::write_settings_json(*loaded);
            // A failed migration write leaves the old file whole, never a partial one. A
            // successful write leaves exactly the written record.
            EXPECT_EQ(on_disk, run.failed ? text : written);
            EXPECT_EQ(run.failed, lines.find("warning could not persist settings migration") !=
                                      std::string::npos)
                << lines;
          } else {
            EXPECT_EQ(*loaded, sorv_lib::default_settings());
            EXPECT_EQ(on_disk, torn);
            const auto bad = dir_ / "settings.json.bad";
            // When the copy failed, no .bad file exists and the warning says it could not be kept.
            // The torn original stays in place in both outcomes.
            if (run.failed) {
              EXPECT_FALSE(std::filesystem::exists(bad));
              EXPECT_NE(lines.find("could not be kept"), std::string::npos) << lines;
            } else {
              EXPECT_EQ(sorv_test::read_file(bad), torn);
            }
          }
          // Healed, the next start writes what this one could not.
          auto again = load_settings(*files_, dir_.path());
          ASSERT_TRUE(again);
          if (text == migrated) {
            EXPECT_EQ(sorv_test::read_file(path()), *sorv_lib::write_settings_json(*again));
          } else {
            EXPECT_EQ(sorv_test::read_file(dir_ / "settings.json.bad"), torn);
          }
        });
  }
}

}  // namespace
