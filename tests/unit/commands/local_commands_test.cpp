// The local commands of the settings and bar pages through the dispatcher: quick-mode
// rotation (also from the double-Ctrl gesture), hotkey status, pause and resume over real
// hotkey registration on the memory facility and hooks, and the launch-at-login entry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "commands/quick_mode.h"
#include "desktop/hotkeys.h"
#include "platform/memory/memory_global_shortcuts.h"
#include "platform/memory/memory_input_hooks.h"
#include "support/log_capture.h"
#include "support/recording_take.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) for something another thread does.
bool wait_until(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  return done();
}

class LocalCommandsTest : public sorv_test::CommandFixture {
 protected:
  LocalCommandsTest() {
    state->show_bar = [this]() -> sorv_lib::Result<void> {
      ++shown_;
      return {};
    };
    state->hide_bar_if_idle = [this] { ++hidden_; };
  }
  // Runtime tasks and the hotkeys' threads use members of this fixture: they end first.
  ~LocalCommandsTest() override {
    state->runtime->shutdown();
    state->hotkeys.reset();
  }

  // The real registration over the memory facility and hooks.
  void with_hotkeys() {
    install_hotkeys(shortcuts_, hooks_, take_, [take = take_] { return take->recording(); },
                    &latch_);
  }

  std::vector<std::string> quick_mode_events() {
    std::vector<std::string> modes;
    for (const auto& e : events->events_named("sorv:quick-mode")) {
      EXPECT_EQ(e.window, "");  // every window
      modes.push_back(e.payload.get<std::string>());
    }
    return modes;
  }
  std::string mode_on_disk() {
    return json::parse(sorv_test::read_file(settings_path()))["quick_mode"];
  }

  std::atomic<int> shown_{0};
  std::atomic<int> hidden_{0};
  std::shared_ptr<sorv_lib::platform::MemoryGlobalShortcuts> shortcuts_ =
      std::make_shared<sorv_lib::platform::MemoryGlobalShortcuts>();
  std::shared_ptr<sorv_lib::platform::MemoryInputHooks> hooks_ =
      std::make_shared<sorv_lib::platform::MemoryInputHooks>();
  std::shared_ptr<sorv_test::RecordingTake> take_ = std::make_shared<sorv_test::RecordingTake>();
  sorv_lib::desktop::LatchState latch_;
};

// ---- quick mode -------------------------------------------------------------------------------

TEST_F(LocalCommandsTest, CycleQuickModeRotatesThroughTheThreeModes) {
  for (const char* expected : {"prompt", "raw", "structured"}) {
    auto inv = invoke("cycle_quick_mode");
    EXPECT_TRUE(inv.answered_at_once);
    EXPECT_EQ(inv.value(), expected);
    EXPECT_EQ(mode_on_disk(), expected);
  }
  EXPECT_EQ(quick_mode_events(), (std::vector<std::string>{"prompt", "raw", "structured"}));
  auto sent = telemetry_named("settings.quick_mode");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), R"({"mode":"prompt","via":"rotate"})");
}

TEST_F(LocalCommandsTest, RotationShowsAHiddenIdleBarForAMoment) {
  struct Case {
    const char* name;
    bool recording;
    bool idle_bar_visible;
    bool shown;  // and hidden again after the settle time
  };
  const Case cases[] = {
      {"idle, bar hidden while idle", false, false, true},
      {"a take records: the bar is already up", true, false, false},
      {"the idle bar stays on screen anyway", false, true, false},
  };
  state->quick_mode_settle = 0ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_ = 0;
    hidden_ = 0;
    state->recording.set(c.recording);
    change_settings([&](sorv_lib::Settings& s) { s.idle_bar_visible = c.idle_bar_visible; });
    result_of("cycle_quick_mode");
    EXPECT_EQ(shown_.load(), c.shown ? 1 : 0);
    // When it was not shown no follow-up was scheduled either: both happen together.
    if (c.shown) {
      EXPECT_TRUE(wait_until([&] { return hidden_.load() == 1; }));
    }
  }
}

TEST_F(LocalCommandsTest, TheFollowUpLeavesTheBarToATakeThatStartedMeanwhile) {
  state->recording.set(true);
  sorv_lib::commands::settle_quick_mode_notice(state);
  EXPECT_EQ(hidden_.load(), 0);
  state->recording.set(false);
  sorv_lib::commands::settle_quick_mode_notice(state);
  EXPECT_EQ(hidden_.load(), 1);
}

TEST_F(LocalCommandsTest, ARotationThatCannotBeSavedChangesNothing) {
  change_settings([](sorv_lib::Settings& s) { s.idle_bar_visible = false; });
  mem.files->fail_writes("Read-only file system (os error 30)");
  EXPECT_EQ(error_of("cycle_quick_mode"), "io: Read-only file system (os error 30)");
  EXPECT_EQ(current_settings().quick_mode, sorv_lib::QuickMode::Structured);
  EXPECT_TRUE(quick_mode_events().empty());
  EXPECT_TRUE(telemetry_named("settings.quick_mode").empty());
  EXPECT_EQ(shown_.load(), 0);
}

TEST_F(LocalCommandsTest, AModeChangedInTheSettingsIsAnnouncedWithoutTheBarOrTelemetry) {
  change_settings([](sorv_lib::Settings& s) { s.idle_bar_visible = false; });
  result_of("update_settings", {{"patch", {{"quick_mode", "raw"}}}});
  EXPECT_EQ(quick_mode_events(), std::vector<std::string>{"raw"});
  EXPECT_EQ(shown_.load(), 0);
  EXPECT_TRUE(telemetry_named("settings.quick_mode").empty());
}

TEST_F(LocalCommandsTest, TheDoubleCtrlGestureRotatesTheQuickMode) {
  with_hotkeys();  // the default settings turn the gesture on
  for (int i = 0; i < 2; ++i) {
    hooks_->send(sorv_lib::platform::KeyInput{sorv_lib::platform::vk::kLeftCtrl, true, false, {}});
    hooks_->send(sorv_lib::platform::KeyInput{sorv_lib::platform::vk::kLeftCtrl, false, false, {}});
  }
  ASSERT_TRUE(wait_until([&] { return !quick_mode_events().empty(); }));
  EXPECT_EQ(quick_mode_events(), std::vector<std::string>{"prompt"});
  EXPECT_EQ(mode_on_disk(), "prompt");
}

// ---- hotkey control ---------------------------------------------------------------------------

TEST_F(LocalCommandsTest, HotkeyStatusTellsTheLastApplyInOrder) {
  // No hotkeys in the process: nothing is live.
  auto inv = invoke("hotkey_status");
  EXPECT_TRUE(inv.answered_at_once);
  EXPECT_EQ(inv.get().json,
            R"({"primary":false,"hands_free":false,"paste_last":false,"primary_tap_latch":false})");

  // The defaults: primary and paste-last through the facility, hands-free through the hook.
  with_hotkeys();
  const std::string live =
      R"({"primary":true,"hands_free":true,"paste_last":true,"primary_tap_latch":true})";
  EXPECT_EQ(text_of("hotkey_status"), live);
  // A pause does not change what the last apply achieved.
  result_of("pause_hotkeys");
  EXPECT_EQ(text_of("hotkey_status"), live);
}

TEST_F(LocalCommandsTest, PauseSilencesTheBindingsUntilResume) {
  sorv_test::LogCapture log;
  with_hotkeys();
  const auto primary = *sorv_lib::platform::parse_facility_shortcut("Ctrl+Space");
  auto count = [&](const std::string& line) {
    auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), line);
  };

  // Resuming without a pause does nothing at all.
  shortcuts_->clear_calls();
  EXPECT_TRUE(invoke("resume_hotkeys").answered_at_once);
  EXPECT_TRUE(shortcuts_->calls().empty());
  EXPECT_EQ(count("info hotkeys resumed"), 0);

  // Two pauses, one resume: the bindings are back and only the first pause logged.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of("pause_hotkeys"), "null");
  EXPECT_EQ(count("info hotkeys paused"), 1);
  EXPECT_FALSE(shortcuts_->send(primary, true));  // reaches another application, starts nothing
  EXPECT_TRUE(take_->calls().empty());
  EXPECT_EQ(text_of("resume_hotkeys"), "null");
  EXPECT_EQ(count("info hotkeys resumed"), 1);
  EXPECT_TRUE(shortcuts_->send(primary, true));
  EXPECT_EQ(take_->calls(), std::vector<std::string>{"start"});
}

// ---- launch at login --------------------------------------------------------------------------

TEST_F(LocalCommandsTest, LaunchAtLoginChangesTheEntryThenTheSetting) {
  auto& entry = shell->autostart_entry;
  auto launch_setting = [&] {
    return json::parse(sorv_test::read_file(settings_path()))["launch_at_startup"];
  };

  auto inv = invoke("set_launch_at_startup", {{"enabled", true}});
  EXPECT_EQ(inv.get().json, "true");
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(launch_setting(), true);
  auto query = invoke("get_launch_at_startup");
  EXPECT_TRUE(query.answered_at_once);
  EXPECT_EQ(query.value(), true);

  // Turning it off twice: removing an entry that is already gone succeeds.
  EXPECT_EQ(result_of("set_launch_at_startup", {{"enabled", false}}), false);
  EXPECT_EQ(result_of("set_launch_at_startup", {{"enabled", false}}), false);
  EXPECT_EQ(launch_setting(), false);

  // A refused change leaves the setting as it was; a failed query reads as off.
  entry.fail_enable = true;
  EXPECT_EQ(error_of("set_launch_at_startup", {{"enabled", true}}),
            "enable autostart: autostart enable failed");
  EXPECT_EQ(launch_setting(), false);
  entry.fail_enable = false;
  entry.enabled = true;
  entry.fail_query = true;
  EXPECT_EQ(result_of("get_launch_at_startup"), false);

  // The entry changed but the setting cannot be saved: the save's error, the entry stays.
  entry.fail_query = false;
  mem.files->fail_writes("Read-only file system (os error 30)");
  EXPECT_EQ(error_of("set_launch_at_startup", {{"enabled", false}}),
            "io: Read-only file system (os error 30)");
  EXPECT_FALSE(entry.enabled);
  mem.files->heal();

  EXPECT_EQ(error_of("set_launch_at_startup"),
            "invalid args `enabled` for command `set_launch_at_startup`: command "
            "set_launch_at_startup missing required key enabled");
}

}  // namespace
