// The program's pages in the real WebKitGTK shell, for the desktop smoke tests: the embedded
// assets, the program's own routing and dispatcher over in-memory doubles, and scripted answers
// for the commands later work adds (a signed-out session, a core that is idle). Every page call
// is written to the report file, one JSON line each.
//
// usage: webkit_smoke --report FILE [--exit-after-ms N] [--signed-in 1]
//                     [--update-endpoint URL --update-pubkey B64] [--module-folder DIR]
// With --module-folder the pages' web process loads our module from DIR (the build's), and the
// pages' console comes to the log, which goes to standard output from the debug level.
// With an update endpoint the program updates itself from it like an install the user owns.
// With --signed-in the session check answers true (the main window shows its tabs). The first
// report line names the data folder ({"data_dir": ...}) where settings.json is written.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "app/shell_services.h"
#include "app/startup.h"
#include "app/state.h"
#include "platform/app_shell.h"
#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "window/app_config.h"
#include "window/assets.h"

using namespace sorv_lib;
using nlohmann::json;

int main(int argc, char** argv) {
  std::string report_path, endpoint, pubkey, module_folder;
  bool signed_in = false;
  long exit_after_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--report") report_path = argv[i + 1];
    if (flag == "--exit-after-ms") exit_after_ms = std::atol(argv[i + 1]);
    if (flag == "--update-endpoint") endpoint = argv[i + 1];
    if (flag == "--update-pubkey") pubkey = argv[i + 1];
    if (flag == "--signed-in") signed_in = std::string(argv[i + 1]) == "1";
    if (flag == "--module-folder") module_folder = argv[i + 1];
  }
  if (report_path.empty()) return 2;
  std::mutex report_mutex;
  std::ofstream report(report_path, std::ios::app);

  // Commands that do not exist yet, answered as a signed-out, idle core would.
  const json scripted = {{"refresh_session", signed_in},
                         {"signup_locale", nullptr},
                         {"list_saved_accounts", json::array()},
                         {"resolve_install_id", ""},
                         {"has_api_key", false},
                         {"is_busy", false},
                         {"system_idle_seconds", 600},
                         {"cancel_signin", nullptr},
                         {"start_signin", nullptr},
                         {"hotkey_status", {{"primary_tap_latch", true}}}};

  spdlog::set_level(spdlog::level::debug);
  const auto generated = window::build_app_context();
  platform::ShellConfig config;
  if (!module_folder.empty()) config.web_process_module_folder = module_folder;
  config.identifier = generated.identifier;
  config.product_name = generated.product_name;
  for (const auto& w : generated.windows) {
    platform::WindowSpec spec;
    spec.label = w.label;
    spec.page = w.page;
    spec.title = w.title;
    spec.width = w.size.width;
    spec.height = w.size.height;
    spec.centered = w.centered;
    spec.visible = w.visible;
    spec.decorations = w.decorations;
    spec.transparent = w.transparent;
    spec.focus = w.focus;
    config.windows.push_back(spec);
  }
  config.window_icon = {generated.default_window_icon.width, generated.default_window_icon.height,
                        generated.default_window_icon.rgba};
  config.assets = [](const std::string& path) -> std::optional<platform::PageAsset> {
    auto served = window::serve_asset(path);
    if (!served) return std::nullopt;
    platform::PageAsset asset{std::move(served->body), served->content_type, {}};
    if (served->policy) asset.headers.emplace_back("Content-Security-Policy", *served->policy);
    return asset;
  };
  config.on_command = [&](platform::AppShell& shell, const std::string& window,
                          const std::string& cmd, const json& args, platform::PageReply reply) {
    {
      std::lock_guard lock(report_mutex);
      report << json{{"window", window}, {"cmd", cmd}, {"args", args}}.dump() << std::endl;
    }
    if (scripted.contains(cmd)) return reply(true, scripted[cmd].dump());
    route_page_command(shell, window, cmd, args, std::move(reply));
  };
  auto built = platform::build_desktop_shell(std::move(config));
  if (!built) return 3;
  auto shell = *built;

  static platform::MemoryPlatform mem;
  char dir_template[] = "/tmp/sorv-smoke-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 4;
  {
    std::lock_guard lock(report_mutex);
    report << json{{"data_dir", dir}}.dump() << std::endl;
  }
  auto state = std::make_shared<AppState>();
  state->app = shell;
  state->shell = shell;
  state->platform = mem.platform();
  state->runtime = std::make_shared<Runtime>(1, 2);
  state->data_dir = dir;
  state->settings = std::make_shared<SettingsHolder>(
      mem.files, std::filesystem::path(dir) / "settings.json", default_settings());
  if (!endpoint.empty()) {
    window::UpdaterSettings settings;
    settings.endpoint = endpoint + "/updates/{{target}}-{{arch}}/{{current_version}}";
    settings.pubkey = pubkey;
    settings.current_version = "1.47.0";
    settings.self_update_enabled = true;
    settings.exe = *shell->current_exe();
    settings.max_payload = 1024 * 1024;
    state->updater = std::make_shared<window::UpdateService>(
        settings, *http_client_builder().build(), window::real_install_probe());
  }
  shell->manage(state);
  if (exit_after_ms > 0) {
    std::thread([shell, exit_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
      shell->request_exit(0);
    }).detach();
  }
  shell->run_loop();
}
