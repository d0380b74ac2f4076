/*
 * Tests the tray: mapping language texts to the six supported codes, the four-item menu labelled
 * in that language, the actions of its items, and switching language directly or through page
 * commands. The chosen language is stored process-wide, so tests reset it with
 * store_ui_language("") before relying on it. set_tray_language stores the code, emits
 * sorv:ui-language with it and relabels the menu of the "main" tray.
 */
#include "app/tray.h"

#include <future>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "platform/memory/memory_app_shell.h"

namespace sorv_lib {
namespace {

// The first two letters, in any case, pick the code when they are the whole text or are followed
// by "-" or "_"; anything else, such as "por", "-pt" or an unsupported "zh", falls back to "en".
TEST(UiLanguage, LanguageTextsMapToTheSixCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"pt", "pt"},    {"pt-BR", "pt"}, {"PT_br", "pt"}, {"Pt-pt", "pt"}, {"ja", "ja"},
      {"de-AT", "de"}, {"fr_CA", "fr"}, {"ES", "es"},    {"zh", "en"},    {"zh-CN", "en"},
      {"", "en"},      {"p", "en"},     {"por", "en"},   {"en-GB", "en"}, {"-pt", "en"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(language_code(text), code) << text;
}

TEST(TrayMenu, FourItemsWithTheLabelsOfTheLanguage) {
  auto en = build_tray_menu("");
  ASSERT_TRUE(en);
  EXPECT_EQ(*en, (platform::TrayMenu{{"open", "Open Sorvanel"},
                                     {"history", "History"},
                                     {"settings", "Settings"},
                                     {"quit", "Quit"}}));
  auto ja = build_tray_menu("ja-JP");
  ASSERT_TRUE(ja);
  EXPECT_EQ((*ja)[0].label, "Sorvanel を開く");
  EXPECT_EQ((*ja)[3].label, "終了");
  auto pt = build_tray_menu("pt_BR");
  EXPECT_EQ((*pt)[2].label, "Configurações");
}

// Open and history show and focus the main window; an unknown item does nothing, and quit requests
// exit code 0.
TEST(TrayMenu, WindowItemsShowAndFocusMainAndQuitExitsWithZero) {
  platform::MemoryAppShell shell;
  ASSERT_TRUE(create_tray(shell));
  EXPECT_EQ((*shell.tray_menu("main"))[0].label, "Open Sorvanel");
  ASSERT_TRUE(shell.hide_window("main"));
  shell.activate_tray_item("main", "history");
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_EQ(shell.focused_window(), "main");
  EXPECT_EQ(shell.window_calls(),
            (std::vector<std::string>{"hide main", "show main", "focus main"}));
  shell.activate_tray_item("main", "unknown");
  EXPECT_TRUE(shell.exit_requests().empty());
  shell.activate_tray_item("main", "quit");
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});

  // Without a main window the window items do nothing.
  shell.remove_window("main");
  shell.activate_tray_item("main", "open");
  // The count stays at the three calls from before, so "open" made no window call.
  EXPECT_EQ(shell.window_calls().size(), 3u);
}

// "DE-at" is stored as "de", sent once as the event payload and used for the labels; an unknown
// "xx" falls back to English.
TEST(TrayMenu, SetTrayLanguageStoresEmitsAndRelabels) {
  platform::MemoryAppShell shell;
  store_ui_language("");  // the value is process-wide
  EXPECT_EQ(ui_language(), "en");
  ASSERT_TRUE(create_tray(shell));
  ASSERT_TRUE(set_tray_language(shell, "DE-at"));
  EXPECT_EQ(ui_language(), "de");
  auto events = shell.events.events_named("sorv:ui-language");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "de");
  EXPECT_EQ((*shell.tray_menu("main"))[0].label, "Sorvanel öffnen");

  ASSERT_TRUE(set_tray_language(shell, "xx"));
  EXPECT_EQ(ui_language(), "en");
  EXPECT_EQ((*shell.tray_menu("main"))[3].label, "Quit");

  platform::MemoryAppShell no_tray;
  EXPECT_FALSE(set_tray_language(no_tray, "fr"));  // the menu cannot be set: an error
  // The code is stored even though relabelling failed, so storing comes before the menu update.
  EXPECT_EQ(ui_language(), "fr");
}

// The pages reach the tray through the commands, once start-up connected it to the state.
TEST(TrayMenu, PageCommandsFollowTheConnectedTray) {
  // The state is given the shell and a runtime so dispatched commands can reach the tray; the
  // runtime is shut down at the end.
  auto shell = std::make_shared<platform::MemoryAppShell>();
  auto state = std::make_shared<AppState>();
  state->app = shell;
  state->shell = shell;
  state->runtime = std::make_shared<Runtime>(1, 1);
  store_ui_language("");  // the value is process-wide
  ASSERT_TRUE(create_tray(*shell));
  connect_tray(*state);
  // Each command answers through a callback; the promise makes call block until that answer
  // arrives.
  auto call = [&](const std::string& name, nlohmann::json args) {
    auto answer = std::make_shared<std::promise<commands::CommandAnswer>>();
    EXPECT_TRUE(
        commands::dispatch_command(state, name, std::move(args),
                                   [answer](commands::CommandAnswer a) { answer->set_value(a); }));
    return answer->get_future().get();
  };
  EXPECT_EQ(call("ui_language", nlohmann::json::object()).json, R"("en")");
  // "PT-br" is normalised to "pt", the labels change, and the event is sent once with "pt".
  EXPECT_EQ(call("set_tray_language", {{"lang", "PT-br"}}).json, "null");
  EXPECT_EQ(call("ui_language", nlohmann::json::object()).json, R"("pt")");
  EXPECT_EQ((*shell->tray_menu("main"))[0].label, "Abrir o Sorvanel");
  auto events = shell->events.events_named("sorv:ui-language");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "pt");
  state->runtime->shutdown();
}

}  // namespace
}  // namespace sorv_lib
