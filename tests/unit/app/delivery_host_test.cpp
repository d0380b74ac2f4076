// What delivery asks of the application: notices through the handle setup registers, the
// paste-last hotkey of the settings with its live flag, the language and display labels.
#include "app/delivery.h"

#include <gtest/gtest.h>

#include "app/setup.h"
#include "desktop/clipboard_owner.h"
#include "platform/memory/memory_app_shell.h"
#include "platform/memory/memory_platform.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

TEST(AppDeliveryHostTest, NoticesWaitForTheApplicationHandle) {
  // No handle from a setup earlier in this process, and none left for the next test.
  forget_app_handle();
  struct Forget {
    ~Forget() { forget_app_handle(); }
  } forget;
  sorv_test::TempDir tmp;
  setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("SORV_TEST_SKIP_MIC_PROBE", "1", 1);
  platform::MemoryPlatform mem;
  auto shell = std::make_shared<platform::MemoryAppShell>();
  auto state = std::make_shared<AppState>();
  state->app = shell;
  state->platform = mem.platform();
  state->data_dir = tmp / "app.sorv.dictation";
  std::filesystem::create_directories(state->data_dir);
  state->settings = std::make_shared<SettingsHolder>(mem.files, state->data_dir / "settings.json",
                                                     default_settings());
  shell->manage(state);
  shell->data_dir = state->data_dir;

  auto host = std::make_shared<AppDeliveryHost>(state->settings, [] { return "de"; });
  int marks = 0;
  host->set_mark_notice_time([&] { ++marks; });

  // Before setup: no handle, no notice.
  EXPECT_FALSE(host->notices_ready());
  host->emit_error("inject: lost");
  EXPECT_TRUE(shell->events.events_named("sorv:error").empty());

  ASSERT_TRUE(app_setup(shell, SetupServices{}));
  EXPECT_TRUE(host->notices_ready());
  host->emit_error("inject: on the clipboard");
  const auto notices = shell->events.events_named("sorv:error");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload, "inject: on the clipboard");
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(host->ui_language(), "de");

  // The paste-last hotkey of the settings (default "Shift+Alt+Z") counts only when live.
  EXPECT_EQ(desktop::live_paste_last_hotkey(*host), std::nullopt);
  host->set_paste_last_live([] { return true; });
  EXPECT_EQ(desktop::live_paste_last_hotkey(*host), "Shift+Alt+Z");
  ASSERT_TRUE(modify_settings(*state->settings, [](Settings& s) { s.paste_last_hotkey.reset(); }));
  EXPECT_EQ(desktop::live_paste_last_hotkey(*host), std::nullopt);
}

}  // namespace
}  // namespace sorv_lib
