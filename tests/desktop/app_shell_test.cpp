// The GTK/WebKitGTK shell under the private desktop session: windows, the page scheme, page
// commands with replies, events, the tray handler and exit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/tray.h"
#include "platform/app_shell.h"
#include "support/test_support.h"

namespace sorv_lib::platform {
namespace {

using sorv_test::TempDir;

// A page that sends one command on load and shows what came back, and what events arrive.
constexpr const char* kPage = R"(<!doctype html><html><body><p id="out">waiting</p><script>
window.__sorvShell = { event(name, payload, target) {
  document.title = 'event:' + name + ':' + JSON.stringify(payload);
  window.webkit.messageHandlers.sorv.postMessage({cmd: 'seen_event', args: {name, payload}, label: 'x'});
} };
window.webkit.messageHandlers.sorv.postMessage({cmd: 'echo', args: {n: 41}, label: 'forged'})
  .then(r => window.webkit.messageHandlers.sorv.postMessage({cmd: 'result', args: r, label: 'x'}));
</script></body></html>)";

ShellConfig test_config(const std::function<void(AppShell&, const std::string&, const std::string&,
                                                 const nlohmann::json&, PageReply)>& on_command) {
  ShellConfig config;
  config.identifier = "app.sorv.shelltest";
  config.product_name = "Sorvanel";
  WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Shell test";
  WindowSpec bar;
  bar.label = "sorv-bar";
  bar.page = "index.html";
  bar.title = "Shell test bar";
  bar.visible = false;
  bar.focus = false;
  bar.transparent = true;
  config.windows = {main, bar};
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{
        kPage, "text/html", {{"Content-Security-Policy", "default-src 'self' 'unsafe-inline'"}}};
  };
  config.on_command = on_command;
  return config;
}

TEST(GtkShell, PageCommandsAnswerFromAnyThreadAndEventsReachThePage) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(
      {
        std::vector<std::string> seen;
        std::thread::id loop_thread = std::this_thread::get_id();
        auto config =
            test_config([&](AppShell& shell, const std::string& window, const std::string& cmd,
                            const nlohmann::json& args, PageReply reply) {
              if (std::this_thread::get_id() != loop_thread) std::_Exit(3);
              if (cmd == "echo") {
                if (window != "main" && window != "sorv-bar") std::_Exit(4);
                // Answered later from another thread, like a spawned command.
                std::thread([reply, args] { reply(true, args["n"].get<int>() + 1); }).detach();
              } else if (cmd == "result") {
                if (args != nlohmann::json({{"ok", true}, {"value", 42}})) std::_Exit(5);
                reply(true, nullptr);
                if (window == "main") shell.emit_to("main", "sorv:test", {{"a", 1}});
              } else if (cmd == "seen_event") {
                reply(true, nullptr);
                if (args["name"] == "sorv:test" && window == "main") shell.request_exit(0);
              } else {
                reply(false, "unknown");
              }
            });
        auto shell = build_desktop_shell(std::move(config));
        if (!shell) std::_Exit(2);
        (*shell)->run_loop();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GtkShell, TrayQuitRunsTheExitEventsAndEndsWithZero) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto marker = dir / "events";
  EXPECT_EXIT(
      {
        auto config =
            test_config([](AppShell&, const std::string&, const std::string&, const nlohmann::json&,
                           PageReply reply) { reply(true, nullptr); });
        config.on_run_event = [&](AppShell&, RunEvent e) {
          std::string text = sorv_test::read_file(marker);
          text += e == RunEvent::ExitRequested ? "requested;" : "exit;";
          sorv_test::write_file(marker, text);
        };
        config.on_setup = [](AppShell& shell) -> Result<void> {
          if (auto tray = create_tray(shell); !tray) return tray;
          if (!shell.window_exists("main") || !shell.window_exists("sorv-bar")) std::_Exit(6);
          shell.activate_tray_item("main", "quit");
          return {};
        };
        auto shell = build_desktop_shell(std::move(config));
        if (!shell) std::_Exit(2);
        (*shell)->run_loop();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(sorv_test::read_file(marker), "requested;exit;");
}

TEST(GtkShell, MessageDialogShowsTheTextWithItsButtons) {
  SORV_REQUIRE_DESKTOP();
  // The dialog blocks; a helper thread presses Escape through xdotool once it is mapped.
  std::thread closer([] {
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (std::system(
              "id=$(xdotool search --onlyvisible --name 'WebKitGTK required' | head -n1); "
              "[ -n \"$id\" ] && xdotool windowactivate --sync $id key --clearmodifiers Escape "
              ">/dev/null 2>&1") == 0) {
        return;
      }
    }
  });
  auto answer =
      show_system_dialog({"Sorvanel — WebKitGTK required", "text", DialogButtons::YesNoCancel});
  closer.join();
  EXPECT_EQ(answer, DialogAnswer::Cancel);
}

}  // namespace
}  // namespace sorv_lib::platform
