// Local commands through the dispatcher on this desktop's real services: hotkey pause and
// resume against the X server while a spawned settings change runs, the XDG autostart entry
// as the user may have edited it, and provider keys in the Secret Service.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/hotkeys.h"
#include "platform/global_shortcuts.h"
#include "platform/input_hooks.h"
#include "platform/platform.h"
#include "support/command.h"
#include "support/recording_take.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_test::run_command;
using namespace std::chrono_literals;

namespace {

class LocalCommandsDesktopTest : public sorv_test::CommandFixture {
 protected:
  void SetUp() override { SORV_REQUIRE_DESKTOP(); }
  ~LocalCommandsDesktopTest() override {
    state->runtime->shutdown();
    state->hotkeys.reset();
  }

  // The real shortcut facility and hooks.
  void with_x11_hotkeys() {
    auto shortcuts = sorv_lib::platform::make_x11_global_shortcuts();
    ASSERT_TRUE(shortcuts) << sorv_lib::fmt_app_error(shortcuts.error());
    install_hotkeys(*shortcuts, sorv_lib::platform::make_x11_input_hooks(mem.clock), take_,
                    [take = take_] { return take->recording(); }, &latch_);
  }

  std::shared_ptr<sorv_test::RecordingTake> take_ = std::make_shared<sorv_test::RecordingTake>();
  sorv_lib::desktop::LatchState latch_;
};

TEST_F(LocalCommandsDesktopTest, AHotkeyChangeSpawnedDuringAPauseEndsPromptly) {
  change_settings([](sorv_lib::Settings& s) {
    s.hotkey = "Ctrl+Alt+J";
    s.hands_free_hotkey.reset();
    s.paste_last_hotkey.reset();
    s.quick_mode_double_ctrl = false;
  });
  with_x11_hotkeys();

  // The settings page pauses the keys (on the event loop) while its change runs as a task.
  auto change = invoke("update_settings", {{"patch", {{"hotkey", "Ctrl+Alt+K"}}}});
  EXPECT_EQ(text_of("pause_hotkeys"), "null");
  ASSERT_EQ(change.answer.wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(change.get().ok);

  // Paused: the old keys start nothing.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+j"), 0);
  EXPECT_FALSE(take_->wait_for_calls(1, 300ms));

  // Resumed: the saved binding is live.
  EXPECT_EQ(text_of("resume_hotkeys"), "null");
  EXPECT_EQ(result_of("hotkey_status")["primary"], true);
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+k"), 0);
  EXPECT_TRUE(take_->wait_for_calls(1));
  ASSERT_EQ(std::system("xdotool keyup ctrl+alt+k"), 0);
}

TEST_F(LocalCommandsDesktopTest, TheAutostartEntryReadsAsTheUserLeftIt) {
  auto dir = sorv_lib::platform::xdg_autostart_dir();
  ASSERT_TRUE(dir);
  shell->real_autostart = sorv_lib::platform::make_xdg_autostart(
      *dir, "app.sorv.dictation", "Sorvanel",
      [] { return std::optional<std::filesystem::path>("/opt/sorvanel/sorvanel"); });
  const auto file = *dir / "app.sorv.dictation.desktop";
  std::filesystem::remove(file);

  EXPECT_EQ(result_of("get_launch_at_startup"), false);  // no file
  EXPECT_EQ(result_of("set_launch_at_startup", {{"enabled", true}}), true);
  EXPECT_EQ(result_of("get_launch_at_startup"), true);
  const std::string written = sorv_test::read_file(file);
  EXPECT_NE(written.find("Exec=\"/opt/sorvanel/sorvanel\"\n"), std::string::npos) << written;
  EXPECT_EQ(sorv_test::mode_of(file), 0600u);

  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=Sorvanel\n";
  const Case cases[] = {
      {"enabled", head + "Exec=/opt/sorvanel/sorvanel\nX-GNOME-Autostart-enabled=true\n", true},
      {"turned off in the session's settings",
       head + "Exec=/opt/sorvanel/sorvanel\nX-GNOME-Autostart-enabled=false\n", false},
      {"hidden", head + "Exec=/opt/sorvanel/sorvanel\nHidden=true\n", false},
      {"another program's path", head + "Exec=/usr/bin/other-program\n", true},
      {"not a desktop file", "Exec = = =\n", false},
  };
  for (const auto& c : cases) {
    sorv_test::write_file(file, c.text);
    EXPECT_EQ(result_of("get_launch_at_startup"), c.enabled) << c.name;
    // Registering again writes the entry back, enabled.
    EXPECT_EQ(result_of("set_launch_at_startup", {{"enabled", true}}), true) << c.name;
    EXPECT_EQ(result_of("get_launch_at_startup"), true) << c.name;
  }

  EXPECT_EQ(result_of("set_launch_at_startup", {{"enabled", false}}), false);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Nothing left to remove: still a success, and the setting follows.
  EXPECT_EQ(result_of("set_launch_at_startup", {{"enabled", false}}), false);
  EXPECT_EQ(result_of("get_settings")["launch_at_startup"], false);
}

TEST_F(LocalCommandsDesktopTest, AProviderKeyGoesToTheSecretService) {
  state->platform.credentials = sorv_lib::platform::make_linux_platform().credentials;
  const std::string key = "gsk-desktop-test key";
  EXPECT_EQ(text_of("set_api_key", {{"provider", "groq"}, {"key", key}}), "null");
  auto lookup = run_command("secret-tool lookup service app.sorv.dictation account groq");
  EXPECT_EQ(lookup.exit_code, 0);
  EXPECT_EQ(lookup.output, key);
  EXPECT_EQ(result_of("has_api_key", {{"provider", "groq"}}), true);
  run_command("secret-tool clear service app.sorv.dictation account groq");
  EXPECT_EQ(result_of("has_api_key", {{"provider", "groq"}}), false);
}

}  // namespace
