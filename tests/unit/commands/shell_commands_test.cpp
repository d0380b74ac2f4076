#include <gtest/gtest.h>

#include "platform/memory/memory_app_shell.h"
#include "support/log_capture.h"
#include "unit/commands/command_fixture.h"

namespace {

using sorv_lib::platform::MemoryAppShell;

class ShellCommandsTest : public sorv_test::CommandFixture {
 protected:
  ShellCommandsTest() {
    state->app = shell;
    state->shell = shell;
  }
  std::shared_ptr<MemoryAppShell> shell = std::make_shared<MemoryAppShell>();
};

TEST_F(ShellCommandsTest, PlatformCapsTellsTheLaneAndTheOperatingSystem) {
  auto inv = invoke("platform_caps");
  ASSERT_TRUE(inv.answered_at_once);
  const std::string json = inv.get().json;
  // Key order as sent to the page: the features, then "lane" and "os".
  EXPECT_TRUE(json.starts_with("{\"dictation\":true,\"handsFree\":true,")) << json;
  EXPECT_TRUE(
      json.ends_with(",\"dictionarySnippets\":true,\"lane\":\"windows-direct\",\"os\":\"linux\"}"))
      << json;
  mem.system->set_package("Sorvanel_1.47.0.0_x64__abc");
  auto packaged = invoke("platform_caps").value();
  EXPECT_EQ(packaged["lane"], "msix");
  EXPECT_EQ(packaged["updater"], false);
}

// The tray belongs to the application: a context that was handed no tray answers "en" and
// refuses to set a language (app/ wires the real one; see the tray tests).
TEST_F(ShellCommandsTest, WithoutATrayTheLanguageIsEnglishAndCannotBeSet) {
  EXPECT_EQ(invoke("ui_language").value(), "en");
  EXPECT_EQ(error_of("set_tray_language", {{"lang", "pt"}}), "no application shell");
  EXPECT_FALSE(error_of("set_tray_language").empty());  // lang is required
}

// The main window's first painted view is logged once per process, with the time since start;
// the bar's page and a main page loaded again say it too but add no line.
TEST_F(ShellCommandsTest, TheFirstPaintedViewOfTheMainWindowIsLoggedOnce) {
  struct Call {
    const char* window;
    bool logged;
  };
  const Call calls[] = {{"sorv-bar", false}, {"main", true}, {"main", false}, {"sorv-bar", false}};
  for (const auto& call : calls) {
    sorv_test::LogCapture log;
    sorv_lib::commands::CommandRequest request;
    request.name = "first_view_painted";
    request.window = call.window;
    std::optional<sorv_lib::commands::CommandAnswer> answer;
    request.reply = [&](sorv_lib::commands::CommandAnswer a) { answer = std::move(a); };
    ASSERT_TRUE(sorv_lib::commands::dispatch_command(state, std::move(request)));
    ASSERT_TRUE(answer.has_value()) << call.window;  // answered at once
    EXPECT_TRUE(answer->ok) << call.window;
    int lines = 0;
    for (const auto& line : log.lines()) {
      if (line.starts_with("info first view painted in ") && line.ends_with(" ms after start")) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, call.logged ? 1 : 0) << call.window;
  }
}

}  // namespace
