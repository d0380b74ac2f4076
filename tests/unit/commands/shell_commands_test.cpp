#include <gtest/gtest.h>

#include "platform/memory/memory_app_shell.h"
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

}  // namespace
