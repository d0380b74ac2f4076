/*
 * Tests app_setup, which needs an AppState managed on the shell before it runs; it then builds the
 * tray, applies hotkeys, probes the microphone, repairs the launch-at-login entry, imports a
 * legacy key and sends a health.boot report through the injected capture. The fixture points
 * XDG_DATA_HOME and HOME into a temporary folder and installs a session store over in-memory
 * files. It manages a fresh state with default settings on the memory shell, and it records every
 * sent event along with its delivery callback. SetUp and TearDown clear the app handle and RUNNING
 * because setup writes both and every test runs in one process.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "auth/keys.h"
#include "auth/session_store.h"
#include "ground/phase.h"
#include "logs/crash.h"
#include "platform/memory/memory_app_shell.h"
#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using platform::MemoryAppShell;
using sorv_test::TempDir;

// One recorded telemetry call; done is kept so a test can report delivery itself and check what
// setup does once a report has gone out.
struct Sent {
  std::string event;
  nlohmann::ordered_json properties;
  TelemetryDone done;
};

// A managed state over a temporary data folder, the memory shell and recorded telemetry.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app handle is process-wide, so a handle left by an earlier test would make the
    // APP_HANDLE() check pass without this run setting it.
    forget_app_handle();  // from a setup earlier in this process
    // The data folder resolves under XDG_DATA_HOME, so the crash record and settings land in tmp_;
    // HOME is where the legacy .env files are looked for.
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    // The probe switch lives in the process environment, so a test that sets it would otherwise
    // leak it into every later test.
    unsetenv("SORV_TEST_SKIP_MIC_PROBE");
    data_dir_ = tmp_ / "app.sorv.dictation";
    std::filesystem::create_directories(data_dir_);
    // Key import stores through session(), so the store must be installed before app_setup runs.
    install_session_store(std::make_shared<SessionStore>(mem_.files, mem_.protector));
    state_ = std::make_shared<AppState>();
    state_->app = shell_;
    state_->platform = mem_.platform();
    state_->data_dir = data_dir_;
    state_->settings = std::make_shared<SettingsHolder>(mem_.files, data_dir_ / "settings.json",
                                                        default_settings());
    // Without this, app_setup fails with "app state was not managed before run()".
    shell_->manage(state_);
    shell_->data_dir = data_dir_;
    // Events are only recorded, never sent; done stays uncalled until a test calls it.
    services_.capture = [this](const std::string& e, nlohmann::ordered_json p, TelemetryDone d) {
      sent_.push_back({e, std::move(p), std::move(d)});
    };
    // Reports a microphone by default so mic_ok is true unless a test overrides this.
    services_.default_microphone_present = [](const auto&) { return true; };
    RUNNING = false;
  }
  void TearDown() override {
    RUNNING = false;
    forget_app_handle();
  }

  // Returns the first recorded event of that name, or nullptr; tests that run setup twice clear
  // sent_ so the second report is the one found.
  const Sent* sent(const std::string& event) const {
    for (const auto& s : sent_) {
      if (s.event == event) return &s;
    }
    return nullptr;
  }
  void set(const std::function<void(Settings&)>& change) {
    ASSERT_TRUE(modify_settings(*state_->settings, change));
  }

  TempDir tmp_;
  std::filesystem::path data_dir_;
  platform::MemoryPlatform mem_;
  std::shared_ptr<MemoryAppShell> shell_ = std::make_shared<MemoryAppShell>();
  std::shared_ptr<AppState> state_;
  SetupServices services_;
  std::vector<Sent> sent_;
};

// The crash record and the timing values are set before setup so the boot report carries them;
// hotkeys are accepted so hotkey_ok is true.
TEST_F(SetupTest, HealthBootCarriesItsPropertiesInOrderAndSetupMarksRunning) {
  write_crash_record("old failure", std::nullopt, "running");
  MS_TO_MANAGE = 120;
  MS_STATE_INIT = 40;
  WAL_BYTES = 0;
  services_.apply_hotkeys = [](const auto&) -> Result<void> { return {}; };
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_TRUE(RUNNING.load());
  EXPECT_EQ(APP_HANDLE(), shell_);
  EXPECT_EQ((*shell_->tray_menu("main"))[0].label, "Open Sorvanel");

  const Sent* boot = sent("health.boot");
  ASSERT_NE(boot, nullptr);
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this compares the order in which setup wrote the
  // properties, not just the set of keys.
  for (const auto& [k, v] : boot->properties.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hotkey_ok", "mic_ok", "sorvbar_ok", "msix", "channel",
                                            "healed", "ms_to_manage", "ms_state_init", "wal_bytes",
                                            "install_id", "updated_from", "last_crash"}));
  EXPECT_EQ(boot->properties["hotkey_ok"], true);
  EXPECT_EQ(boot->properties["mic_ok"], true);
  EXPECT_EQ(boot->properties["sorvbar_ok"], true);
  EXPECT_EQ(boot->properties["msix"], false);
  EXPECT_EQ(boot->properties["channel"], "direct");
  // No repair happened, so the list of healed items is empty.
  EXPECT_EQ(boot->properties["healed"], nlohmann::json::array());
  EXPECT_EQ(boot->properties["ms_to_manage"], 120);
  EXPECT_EQ(boot->properties["wal_bytes"], 0);
  EXPECT_EQ(boot->properties["last_crash"]["message"], "old failure");

  // The report's delivery removes the record it carried.
  boot->done(true);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "last-crash.json"));
}

// A shell with no managed state fails before anything else; a shell whose tray cannot be built
// also fails and leaves RUNNING false.
TEST_F(SetupTest, WithoutStateOrTraySetupFails) {
  auto bare = std::make_shared<MemoryAppShell>();
  auto missing = app_setup(bare, services_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "app state was not managed before run()");

  shell_->fail_tray = true;
  EXPECT_FALSE(app_setup(shell_, services_));
  EXPECT_FALSE(RUNNING.load());
}

// The state holds the shell; the shell only refers to the state, so dropping the state's
// last owner ends it, and the shell then has no state to hand its commands.
TEST_F(SetupTest, TheShellDoesNotKeepTheStateAlive) {
  state_->shell = shell_;
  std::weak_ptr<AppState> watch = state_;
  state_.reset();
  EXPECT_TRUE(watch.expired());
  // The shell's reference lapses with the state, so setup sees the same missing state as on a bare
  // shell.
  EXPECT_EQ(managed_state(*shell_), nullptr);
  auto missing = app_setup(shell_, services_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "app state was not managed before run()");
}

// Setup first applies the configured hotkeys, and when that fails it resets only the primary
// hotkey to the default and tries again through apply_hotkeys_locked; paste_last_hotkey keeps its
// value.
TEST_F(SetupTest, RefusedPrimaryHotkeyIsResetAndReported) {
  set([](Settings& s) {
    s.hotkey = "Ctrl+Alt+F13";
    s.paste_last_hotkey = "Shift+Alt+Q";
  });
  services_.apply_hotkeys = [](const auto&) -> Result<void> {
    return fail(AppError::other("hotkey already registered"));
  };
  services_.apply_hotkeys_locked = [](const auto&) -> Result<void> { return {}; };
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(settings_snapshot(*state_->settings).hotkey, default_settings().hotkey);
  EXPECT_EQ(settings_snapshot(*state_->settings).paste_last_hotkey, "Shift+Alt+Q");
  ASSERT_NE(sent("heal.hotkey_reset"), nullptr);
  // The successful retry counts as a repair, so hotkey_reset is listed and the hotkey is reported
  // live.
  EXPECT_EQ(sent("health.boot")->properties["healed"], nlohmann::json({"hotkey_reset"}));
  EXPECT_EQ(sent("health.boot")->properties["hotkey_ok"], true);

  // The second attempt fails too: not live, nothing healed.
  sent_.clear();
  // Both attempts now fail, so no repair is reported and hotkey_ok is false.
  services_.apply_hotkeys_locked = [](const auto&) -> Result<void> {
    return fail(AppError::other("still taken"));
  };
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(sent("health.boot")->properties["hotkey_ok"], false);
  EXPECT_EQ(sent("health.boot")->properties["healed"], nlohmann::json::array());
}

// With no default microphone mic_ok is false; with the main window removed, sorvbar_ok is false as
// well.
TEST_F(SetupTest, MicrophoneProbeAndItsTestSwitch) {
  services_.default_microphone_present = [](const auto&) { return false; };
  shell_->remove_window("main");
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(sent("health.boot")->properties["mic_ok"], false);
  EXPECT_EQ(sent("health.boot")->properties["sorvbar_ok"], false);
  sent_.clear();
  setenv("SORV_TEST_SKIP_MIC_PROBE", "", 1);  // set, even empty, skips the probe
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(sent("health.boot")->properties["mic_ok"], true);
}

// Each case sets the autostart entry and the stored path, runs setup, and checks the entry's calls
// in order, the settings after, and any heal event. For example, in "moved program" the stored
// path /old/sorvanel differs from exe while the entry is on, so setup disables and re-enables the
// entry, stores exe and sends heal.autostart_path. In "re-register fails" the enable fails, so the
// old path stays, the entry stays off and no heal is sent.
TEST_F(SetupTest, LaunchAtLoginRepairTable) {
  const std::string exe = "/opt/sorvanel/sorvanel";
  struct Case {
    const char* name;
    bool launch_at_startup;
    std::optional<std::string> stored;
    bool entry_enabled;
    bool fail_query = false;
    bool fail_enable = false;
    // expected
    std::vector<std::string> calls;
    bool launch_after;
    std::optional<std::string> stored_after;
    bool entry_after;
    const char* event = nullptr;
  };
  const std::vector<Case> cases = {
      {.name = "in step",
       .launch_at_startup = true,
       .stored = exe,
       .entry_enabled = true,
       .calls = {"is_enabled"},
       .launch_after = true,
       .stored_after = exe,
       .entry_after = true},
      {.name = "moved program",
       .launch_at_startup = true,
       .stored = "/old/sorvanel",
       .entry_enabled = true,
       .calls = {"is_enabled", "disable", "enable"},
       .launch_after = true,
       .stored_after = exe,
       .entry_after = true,
       .event = "heal.autostart_path"},
      {.name = "no stored path, entry on",
       .launch_at_startup = true,
       .entry_enabled = true,
       .calls = {"is_enabled", "disable", "enable"},
       .launch_after = true,
       .stored_after = exe,
       .entry_after = true,
       .event = "heal.autostart_path"},
      {.name = "turned off by the user",
       .launch_at_startup = true,
       .stored = exe,
       .calls = {"is_enabled"},
       .stored_after = exe},
      {.name = "first run",
       .launch_at_startup = true,
       .calls = {"is_enabled", "enable"},
       .launch_after = true,
       .stored_after = exe,
       .entry_after = true},
      {.name = "entry missing for another path",
       .launch_at_startup = true,
       .stored = "/old/sorvanel",
       .calls = {"is_enabled", "enable"},
       .launch_after = true,
       .stored_after = exe,
       .entry_after = true,
       .event = "heal.autostart_reregistered"},
      {.name = "query fails counts as off",
       .launch_at_startup = true,
       .entry_enabled = true,
       .fail_query = true,
       .calls = {"is_enabled", "enable"},
       .launch_after = true,
       .stored_after = exe,
       .entry_after = true},
      {.name = "re-register fails",
       .launch_at_startup = true,
       .stored = "/old/sorvanel",
       .fail_enable = true,
       .calls = {"is_enabled", "enable"},
       .launch_after = true,
       .stored_after = "/old/sorvanel"},
      {.name = "setting off, entry on",
       .stored = exe,
       .entry_enabled = true,
       .calls = {"is_enabled", "disable"}},
      {.name = "setting off, entry off",
       .stored = exe,
       .calls = {"is_enabled"},
       .stored_after = exe},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry's recorded calls and failure switches left by the previous case.
    shell_->autostart_entry.reset();
    shell_->autostart_entry.enabled = c.entry_enabled;
    shell_->autostart_entry.fail_query = c.fail_query;
    shell_->autostart_entry.fail_enable = c.fail_enable;
    set([&](Settings& s) {
      s.launch_at_startup = c.launch_at_startup;
      s.autostart_exe_path = c.stored;
    });
    sent_.clear();
    ASSERT_TRUE(app_setup(shell_, services_));
    EXPECT_EQ(shell_->autostart_entry.calls(), c.calls);
    auto after = settings_snapshot(*state_->settings);
    EXPECT_EQ(after.launch_at_startup, c.launch_after);
    EXPECT_EQ(after.autostart_exe_path, c.stored_after);
    EXPECT_EQ(shell_->autostart_entry.enabled, c.entry_after);
    std::vector<std::string> heals;
    for (const auto& s : sent_) {
      if (s.event.starts_with("heal.")) heals.push_back(s.event);
    }
    // At most one heal event is expected per case, and none when event is null.
    EXPECT_EQ(heals, c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    if (c.event && std::string(c.event) == "heal.autostart_reregistered") {
      // Only the re-registration event carries a property, whether a path had been stored.
      EXPECT_EQ(sent(c.event)->properties, nlohmann::ordered_json({{"had_stored_path", true}}));
    }
  }
}

// Values are trimmed of spaces and CR, one layer of single quotes and then one of double quotes is
// removed, an empty value is skipped in favour of a later line, and the variable name must match
// in upper case.
TEST_F(SetupTest, LegacyKeyImport) {
  const std::pair<const char*, std::vector<std::string>> lines[] = {
      {"OPENAI_API_KEY=sk-abc\n", {"sk-abc"}},
      {"  OPENAI_API_KEY= \"sk-q\" \r\nOTHER=1", {"sk-q"}},
      {"OPENAI_API_KEY='\"sk-x\"'", {"sk-x"}},
      {"OPENAI_API_KEY=\nOPENAI_API_KEY=sk-2", {"sk-2"}},
      {"OPENAI_API_KEY=''", {}},
      {"openai_api_key=sk", {}},
      {"# nothing", {}},
  };
  for (const auto& [text, keys] : lines) EXPECT_EQ(legacy_openai_keys(text), keys) << text;

  const auto home = tmp_ / "home";
  std::filesystem::create_directories(home / "OneDrive/Desktop/mellow-quill");
  std::filesystem::create_directories(home / "Desktop/mellow-quill");
  sorv_test::write_file(home / "OneDrive/Desktop/mellow-quill/.env",
                        "OPENAI_API_KEY=sk-onedrive\n");
  sorv_test::write_file(home / "Desktop/mellow-quill/.env", "OPENAI_API_KEY=sk-desktop\n");
  ASSERT_TRUE(app_setup(shell_, services_));
  KeyStore keys(mem_.credentials, *session());
  // Both .env files hold a key, and the OneDrive Desktop one is the key that gets imported.
  EXPECT_EQ(keys.get_secret(Provider::OpenAi).value_or(""), "sk-onedrive");

  // A stored key means no file is read.
  sorv_test::write_file(home / "OneDrive/Desktop/mellow-quill/.env", "OPENAI_API_KEY=sk-new\n");
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(keys.get_secret(Provider::OpenAi).value_or(""), "sk-onedrive");
}

}  // namespace
}  // namespace sorv_lib
