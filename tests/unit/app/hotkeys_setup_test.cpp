// The first-turn setup's hotkey step over the real hotkey service (memory facility and hooks):
// an unusable primary is reset to its default and applied again under the apply lock; without
// a hotkey service the hotkeys count as not live.
#include "app/hotkeys_setup.h"

#include <gtest/gtest.h>

#include "auth/session_store.h"
#include "ground/phase.h"
#include "platform/memory/memory_app_shell.h"
#include "platform/memory/memory_global_shortcuts.h"
#include "platform/memory/memory_input_hooks.h"
#include "platform/memory/memory_platform.h"
#include "support/manual_waits.h"
#include "support/recording_take.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

// Builds a full application state on the memory platform under a fresh temporary data folder and
// records every telemetry event that setup sends. Each test decides whether a hotkey service
// exists before app_setup runs.
class HotkeysSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_app_handle();  // from a setup earlier in this process
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    setenv("SORV_TEST_SKIP_MIC_PROBE", "1", 1);
    const auto data_dir = tmp_ / "app.sorv.dictation";
    std::filesystem::create_directories(data_dir);
    install_session_store(std::make_shared<SessionStore>(mem_.files, mem_.protector));
    state_ = std::make_shared<AppState>();
    state_->app = shell_;
    state_->platform = mem_.platform();
    state_->data_dir = data_dir;
    state_->settings = std::make_shared<SettingsHolder>(mem_.files, data_dir / "settings.json",
                                                        default_settings());
    shell_->manage(state_);
    shell_->data_dir = data_dir;
    // Each event is kept with its properties in send order; the completion callback is ignored.
    services_.capture = [this](const std::string& event, nlohmann::ordered_json properties,
                               TelemetryDone) { sent_.emplace_back(event, std::move(properties)); };
    connect_hotkey_setup(services_);
    RUNNING = false;
  }
  void TearDown() override {
    RUNNING = false;
    forget_app_handle();
    unsetenv("SORV_TEST_SKIP_MIC_PROBE");
    // The shell also holds the state, so without this reset the hotkeys would outlive the fixture;
    // resetting them here ends them while the shortcuts facility and the platform still exist.
    state_->hotkeys.reset();
  }

  // Wires a Hotkeys object over the fixture's memory shortcuts facility and fresh memory input
  // hooks. The handler runs spawned tasks inline, reports no recording and reads the settings
  // live, so it sees any change that setup makes.
  void give_hotkeys() {
    desktop::HandlerContext handler;
    handler.take = std::make_shared<sorv_test::RecordingTake>();
    handler.clock = mem_.clock;
    handler.settings = [this] { return settings_snapshot(*state_->settings); };
    handler.recording = [] { return false; };
    handler.spawn = [](std::function<void()> task) { task(); };
    desktop::HotkeysContext context;
    context.shortcuts = shortcuts_;
    context.hooks = std::make_shared<platform::MemoryInputHooks>();
    context.handler = std::make_shared<desktop::HotkeyHandler>(std::move(handler));
    context.settings = [this] { return settings_snapshot(*state_->settings); };
    context.waits = std::make_shared<sorv_test::ManualWaits>();  // no bound runs out
    state_->hotkeys = std::make_shared<desktop::Hotkeys>(std::move(context));
  }
  // Returns the properties of the first "health.boot" event, or JSON null when there was none.
  // Indexing a non-const null value turns it into an object and yields null, so a missing event
  // fails the comparison instead of throwing.
  nlohmann::ordered_json boot() const {
    for (const auto& [event, properties] : sent_) {
      if (event == "health.boot") return properties;
    }
    return nullptr;
  }

  sorv_test::TempDir tmp_;
  platform::MemoryPlatform mem_;
  std::shared_ptr<platform::MemoryAppShell> shell_ = std::make_shared<platform::MemoryAppShell>();
  std::shared_ptr<platform::MemoryGlobalShortcuts> shortcuts_ =
      std::make_shared<platform::MemoryGlobalShortcuts>();
  std::shared_ptr<AppState> state_;
  SetupServices services_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent_;
};

// "Ctrl+Bogus" is saved before setup, so the step finds an unusable primary. The test expects the
// default "Ctrl+Space" to be written back, reported as healed with "hotkey_reset", marked live and
// present among the facility's bound shortcuts.
TEST_F(HotkeysSetupTest, AnUnusablePrimaryIsResetToTheDefaultAndMadeLive) {
  give_hotkeys();
  ASSERT_TRUE(modify_settings(*state_->settings, [](Settings& s) { s.hotkey = "Ctrl+Bogus"; }));
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(settings_snapshot(*state_->settings).hotkey, "Ctrl+Space");
  EXPECT_EQ(boot()["hotkey_ok"], true);
  EXPECT_EQ(boot()["healed"].dump(), R"(["hotkey_reset"])");
  EXPECT_TRUE(state_->hotkeys->hotkey_status_flags().primary);
  const auto bound = shortcuts_->bound();
  EXPECT_NE(std::find(bound.begin(), bound.end(), *platform::parse_facility_shortcut("Ctrl+Space")),
            bound.end());
}

// give_hotkeys is not called, so state_->hotkeys stays empty and the boot event must report
// hotkey_ok as false.
TEST_F(HotkeysSetupTest, WithoutAHotkeyServiceTheHotkeysAreNotLive) {
  ASSERT_TRUE(app_setup(shell_, services_));
  EXPECT_EQ(boot()["hotkey_ok"], false);
}

}  // namespace
}  // namespace sorv_lib
