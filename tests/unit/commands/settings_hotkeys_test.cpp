// update_settings with a hotkey service: the guarded re-application of changed bindings, the
// rollback of the five binding fields, the "hotkey_taken" and "hotkey_invalid" codes and the
// "hotkey.rejected" report; over the memory facility and hooks.
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/hotkeys.h"
#include "platform/memory/memory_global_shortcuts.h"
#include "platform/memory/memory_input_hooks.h"
#include "settings/settings.h"
#include "support/manual_waits.h"
#include "support/recording_take.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_lib::settings_snapshot;

namespace {

namespace desktop = sorv_lib::desktop;
namespace platform = sorv_lib::platform;

platform::Shortcut shortcut(const char* text) {
  return *platform::parse_facility_shortcut(text);
}

class SettingsHotkeysTest : public sorv_test::CommandFixture {
 protected:
  // Builds the hotkey service over the in-memory shortcut facility and input hooks. Its handler
  // runs each spawned task inline, reports that nothing is recording, and reads the live
  // command-state settings. Telemetry is collected under the mutex. The first apply must succeed,
  // so every test starts with all bindings registered.
  SettingsHotkeysTest() {
    desktop::HandlerContext handler;
    handler.take = take;
    handler.clock = mem.clock;
    handler.settings = [this] { return settings_snapshot(*state->settings); };
    handler.recording = [] { return false; };
    handler.spawn = [](std::function<void()> task) { task(); };
    handler.latch = &latch;
    desktop::HotkeysContext context;
    context.shortcuts = shortcuts;
    context.hooks = hooks;
    context.handler = std::make_shared<desktop::HotkeyHandler>(std::move(handler));
    context.settings = [this] { return settings_snapshot(*state->settings); };
    context.waits = std::make_shared<sorv_test::ManualWaits>();  // no bound runs out
    state->hotkeys = std::make_shared<desktop::Hotkeys>(std::move(context));
    state->telemetry = [this](const std::string& event, nlohmann::ordered_json properties) {
      std::lock_guard lock(mutex);
      sent.emplace_back(event, std::move(properties));
    };
    EXPECT_TRUE(state->hotkeys->apply_hotkeys());
  }
  // The command state belongs to the base fixture and outlives this class's members, so the
  // service, which holds a pointer to latch, is dropped here before latch is destroyed.
  ~SettingsHotkeysTest() override { state->hotkeys.reset(); }

  // Returns only the "hotkey.rejected" events, in the order they were sent, under the same mutex
  // the telemetry sink takes.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> rejected() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    for (const auto& s : sent) {
      if (s.first == "hotkey.rejected") out.push_back(s);
    }
    return out;
  }
  // Parses the settings file back, so tests compare what was persisted. An unparsable file fails
  // the expectation and yields default settings.
  sorv_lib::Settings on_disk() {
    auto parsed = sorv_lib::parse_settings(sorv_test::read_file(state->settings->path()));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : sorv_lib::Settings{};
  }

  std::shared_ptr<platform::MemoryGlobalShortcuts> shortcuts =
      std::make_shared<platform::MemoryGlobalShortcuts>();
  std::shared_ptr<platform::MemoryInputHooks> hooks =
      std::make_shared<platform::MemoryInputHooks>();
  std::shared_ptr<sorv_test::RecordingTake> take = std::make_shared<sorv_test::RecordingTake>();
  desktop::LatchState latch;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
};

TEST_F(SettingsHotkeysTest, RefusedBindingsAreRolledBackAndReported) {
  // Both shortcuts count as held by another program from here on, so the facility refuses to
  // register them.
  shortcuts->take(shortcut("F9"));
  shortcuts->take(shortcut("Ctrl+Alt+P"));
  struct Case {
    const char* name;
    json patch;
    std::string error;
  };
  // Each patch makes the apply refuse or reject one binding. The expected error is "code: detail",
  // and the same pair must appear in the telemetry report.
  const Case cases[] = {
      {"a hands-free key equal to the primary shortcut is skipped by the apply",
       {{"hands_free_hotkey", "ctrl+space"}},
       "hotkey_taken: hands-free hotkey already registered or unusable"},
      {"a paste-last key another program holds",
       {{"paste_last_hotkey", "Ctrl+Alt+P"}},
       "hotkey_taken: paste-last hotkey already registered or unusable"},
      {"a bare primary key another program holds has no fallback",
       {{"hotkey", "F9"}},
       "hotkey_taken: register Primary hotkey: F9 is already registered by another program"},
      {"an unknown key name",
       {{"hotkey", "Ctrl+Bogus"}, {"hotkey_mode", "toggle"}},
       "hotkey_invalid: primary hotkey parse 'Ctrl+Bogus': unknown key 'Bogus'"},
  };
  // Taken after the fixture's successful apply: every refused case must restore exactly this
  // snapshot.
  const auto start = settings_snapshot(*state->settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of("update_settings", {{"patch", c.patch}}), c.error);
    // The five binding fields are back, in memory and on disk, and bound again.
    const auto held = settings_snapshot(*state->settings);
    EXPECT_EQ(held, start);
    EXPECT_EQ(on_disk(), start);
    // All four flags true means every binding was registered again after the rollback, not merely
    // restored in the settings.
    EXPECT_EQ(state->hotkeys->hotkey_status_flags(),
              (desktop::HotkeyStatus{true, true, true, true}));
    const auto report = rejected().back();
    // Splits at the first ": ", so "hotkey_taken: paste-last hotkey ..." gives the code
    // "hotkey_taken" and the detail that follows the colon and space.
    const auto colon = c.error.find(": ");
    EXPECT_EQ(
        report.second.dump(),
        json({{"code", c.error.substr(0, colon)}, {"detail", c.error.substr(colon + 2)}}).dump());
  }
  // Exactly one report per refused case, with none from the rollback's re-apply.
  EXPECT_EQ(rejected().size(), std::size(cases));
}

// Only the binding fields are rolled back. The theme and quick mode from the same patch stay, in
// memory and on disk, yet no quick-mode event is sent.
TEST_F(SettingsHotkeysTest, OtherFieldsOfARefusedPatchStaySavedAndNoQuickModeEventIsSent) {
  auto error =
      error_of("update_settings",
               {{"patch", {{"hotkey", "Ctrl+Bogus"}, {"theme", "dark"}, {"quick_mode", "raw"}}}});
  EXPECT_TRUE(error.starts_with("hotkey_invalid: ")) << error;
  const auto held = settings_snapshot(*state->settings);
  EXPECT_EQ(held.hotkey, "Ctrl+Space");
  EXPECT_EQ(held.theme, sorv_lib::Theme::Dark);
  EXPECT_EQ(held.quick_mode, sorv_lib::QuickMode::Raw);
  EXPECT_EQ(on_disk(), held);
  EXPECT_TRUE(events->events_named("sorv:quick-mode").empty());
}

TEST_F(SettingsHotkeysTest, AcceptedChangesAreLiveAndOnlyBindingChangesReapply) {
  auto result = result_of("update_settings", {{"patch", {{"hotkey", "Ctrl+Alt+D"}}}});
  EXPECT_EQ(result["hotkey"], "Ctrl+Alt+D");
  // The new primary shortcut is bound first, and the other registered shortcut is left as it was.
  EXPECT_EQ(shortcuts->bound(), (std::vector{shortcut("Ctrl+Alt+D"), shortcut("Alt+Shift+Z")}));

  // Clearing a binding is never examined; tap latching alone re-applies nothing.
  shortcuts->clear_calls();
  // Setting paste-last to null unregisters it, so its status flag drops.
  result_of("update_settings", {{"patch", {{"paste_last_hotkey", nullptr}}}});
  EXPECT_FALSE(state->hotkeys->hotkey_status_flags().paste_last);
  shortcuts->clear_calls();
  result_of("update_settings", {{"patch", {{"tap_latches", false}}}});
  EXPECT_TRUE(shortcuts->calls().empty());

  // The double-Ctrl switch re-applies, and a failure there is not reported.
  shortcuts->take(shortcut("Ctrl+Alt+D"));  // refused from now on: the hook serves it
  // Switching the double-Ctrl option off re-applies the bindings. The primary is now refused by
  // the facility, and no rejection is reported.
  result_of("update_settings", {{"patch", {{"quick_mode_double_ctrl", false}}}});
  EXPECT_FALSE(shortcuts->calls().empty());
  EXPECT_TRUE(rejected().empty());
}

}  // namespace
