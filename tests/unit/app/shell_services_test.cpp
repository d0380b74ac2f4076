// The shell's own services as the pages call them: the permission table, the main window's
// exclusive updater and restart, and the keys no page calls.
#include "app/shell_services.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/memory/memory_app_shell.h"

namespace sorv_lib {
namespace {

// The ok flag and the JSON text of one service reply.
struct Answer {
  bool ok = false;
  std::string json;
};

// Turns the reply callback into a blocking call through a promise; the wait reports by key when no
// answer arrives within five seconds.
Answer call(platform::AppShell& shell, const std::string& caller, const std::string& key,
            std::shared_ptr<window::UpdateService> updater = nullptr,
            std::shared_ptr<Runtime> runtime = nullptr) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  serve_shell_service(
      shell, caller, key, nlohmann::json::object(),
      [promise](bool ok, std::string json) {
        promise->set_value({ok, json});
      },
      std::move(updater), std::move(runtime));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << key;
  return future.get();
}

// The table fixes per caller and command: "main" may unminimize and read the version; "sorv-bar-2"
// passes the check for show but no such window exists; other callers are refused by the ACL; an
// unknown command is "not found".
TEST(ShellServices, WhoMayCallWhat) {
  platform::MemoryAppShell shell;
  struct Case {
    const char* caller;
    const char* key;
    bool ok;
    std::string json;
  } cases[] = {
      {"main", "plugin:window|unminimize", true, "null"},
      {"sorv-bar-2", "plugin:window|show", false,
       R"("no window sorv-bar-2")"},  // allowed; that window does not exist here
      {"settings", "plugin:window|show", false,
       R"("Command plugin:window|show not allowed by ACL")"},
      {"sorv-bar", "plugin:updater|check", false,
       R"("Command plugin:updater|check not allowed by ACL")"},
      {"sorv-bar-2", "plugin:process|restart", false,
       R"("Command plugin:process|restart not allowed by ACL")"},
      {"main", "plugin:window|set_size", false,
       R"("Command plugin:window|set_size not allowed by ACL")"},
      {"main", "plugin:store|get", false, R"("Command plugin:store|get not found")"},
      {"main", "plugin:app|version", true, R"("1.47.0")"},
  };
  for (auto& c : cases) {
    auto a = call(shell, c.caller, c.key);
    EXPECT_EQ(a.ok, c.ok) << c.caller << " " << c.key;
    EXPECT_EQ(a.json, c.json) << c.caller << " " << c.key;
  }
  // No restart ran yet, including the one refused for "sorv-bar-2" in the table.
  EXPECT_EQ(shell.restarts(), 0);
  auto restart = call(shell, "main", "plugin:process|restart");
  EXPECT_TRUE(restart.ok);
  EXPECT_EQ(shell.restarts(), 1);
  // The first window call is the unminimize from the table's first case.
  EXPECT_EQ(shell.window_calls().front(), "unminimize main");
}

// The probe reports the executable as owned by uid 0 while the user is 1000, and its folder as not
// writable; the updater then answers the check with the text for a system-managed install.
TEST(ShellServices, ASystemManagedInstallAnswersTheCheckWithTheManagedText) {
  platform::MemoryAppShell shell;
  window::InstallProbe probe;
  probe.user = 1000;
  probe.stat_file = [](const std::filesystem::path&) {
    return std::optional<window::InstallProbe::FileFacts>({true, 0});  // owned by root
  };
  probe.folder_writable = [](const std::filesystem::path&) { return false; };
  window::UpdaterSettings settings;
  settings.endpoint = "https://127.0.0.1:1/updates/{{target}}-{{arch}}/{{current_version}}";
  settings.self_update_enabled = true;
  settings.exe = "/usr/bin/sorvanel";
  auto updater =
      std::make_shared<window::UpdateService>(settings, *http_client_builder().build(), probe);
  auto runtime = std::make_shared<Runtime>(1, 1);
  auto a = call(shell, "main", "plugin:updater|check", updater, runtime);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            R"("updater not found for this install: /usr/bin/sorvanel is managed by the system")");
  // The runtime is shut down before it goes out of scope.
  runtime->shutdown();
}

}  // namespace
}  // namespace sorv_lib
