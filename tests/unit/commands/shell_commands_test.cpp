#include <gtest/gtest.h>

#include "app/tray.h"
#include "platform/memory/memory_app_shell.h"
#include "unit/commands/command_fixture.h"

namespace {

using sorv_lib::platform::MemoryAppShell;

class ShellCommandsTest : public sorv_test::CommandFixture {
 protected:
  ShellCommandsTest() {
    state->app = shell;
    state->shell = shell;
    sorv_lib::store_ui_language("");  // the value is process-wide
    EXPECT_TRUE(sorv_lib::create_tray(*shell));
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

TEST_F(ShellCommandsTest, TrayLanguageRoundTrip) {
  EXPECT_EQ(invoke("ui_language").value(), "en");
  auto set = invoke("set_tray_language", {{"lang", "PT-br"}});
  EXPECT_EQ(set.get().json, "null");
  EXPECT_EQ(invoke("ui_language").value(), "pt");
  EXPECT_EQ((*shell->tray_menu("main"))[0].label, "Abrir o Sorvanel");
  auto events = shell->events.events_named("sorv:ui-language");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "pt");
  EXPECT_FALSE(error_of("set_tray_language").empty());  // lang is required
  EXPECT_EQ(invoke("ui_language").value(), "pt");
}

}  // namespace
