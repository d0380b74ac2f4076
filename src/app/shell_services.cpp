/*
 * Answers the shell's own page services and builds the updater behind them. serve_shell_service
 * first checks the caller and name against the permission table. It answers system and app facts
 * and window calls at once, and lets only the "main" caller restart or update. Updater work runs
 * on the runtime's blocking pool and replies from there. make_update_service returns null when its
 * HTTP client cannot be built; updater calls then get the "updater not found" reply.
 */
#include "app/shell_services.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "commands/dispatch.h"
#include "ground/build_config.h"
#include "net/http.h"
#include "window/app_config.h"
#include "window/permissions.h"

namespace sorv_lib {

namespace {

std::string refusal(const std::string& name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

// Keys keep this insertion order in the dump; "body" is JSON null when the update has no notes.
nlohmann::ordered_json update_json(const window::UpdateInfo& u) {
  nlohmann::ordered_json j;
  j["version"] = u.version;
  j["currentVersion"] = u.current_version;
  j["date"] = u.date;
  j["body"] = u.notes ? nlohmann::ordered_json(*u.notes) : nlohmann::ordered_json();
  return j;
}

}  // namespace

std::shared_ptr<window::UpdateService> make_update_service(const std::filesystem::path& exe) {
  const auto config = window::updater_config();
  window::UpdaterSettings settings;
  // Only the first endpoint is used; a missing, non-array or empty "endpoints" leaves the
  // settings' endpoint as it was.
  if (config.contains("endpoints") && config["endpoints"].is_array() &&
      !config["endpoints"].empty()) {
    settings.endpoint = config["endpoints"][0].get<std::string>();
  }
  settings.pubkey = config.value("pubkey", "");
  settings.current_version = build::kVersion;
  settings.self_update_enabled = build::kSelfUpdate;
  settings.exe = exe;
  auto client = http_client_builder().connect_timeout(std::chrono::seconds(15)).build();
  // A null service here makes every later updater call answer "updater not found" rather than fail
  // at start-up.
  if (!client) {
    spdlog::warn("no update service: {}", client.error().text());
    return nullptr;
  }
  return std::make_shared<window::UpdateService>(std::move(settings), std::move(*client),
                                                 window::real_install_probe());
}

void serve_shell_service(platform::AppShell& shell, const std::string& caller,
                         const std::string& name, const nlohmann::json& args,
                         const platform::PageReply& reply,
                         std::shared_ptr<window::UpdateService> updater,
                         std::shared_ptr<Runtime> runtime) {
  // Navigation to other origins is refused, so every caller is one of the program's pages.
  if (auto allowed = window::permission_table().check(name, caller, true); !allowed) {
    reply(false, platform::json_string(fmt_app_error(allowed.error())));
    return;
  }
  // Captures reply by reference, so it is only called before this function returns; the pool task
  // below holds its own copy of reply.
  auto done = [&reply](const Result<void>& result) {
    if (result) {
      reply(true, "null");
    } else {
      reply(false, platform::json_string(fmt_app_error(result.error())));
    }
  };
  // The calling window unless the page names another of the program's windows.
  std::string label = caller;
  // A "label" that is not a string is ignored and the caller's own window is used.
  if (args.contains("label") && args["label"].is_string()) label = args["label"].get<std::string>();

  if (name == "plugin:os|platform") return reply(true, platform::json_string(shell.os_info().os));
  if (name == "plugin:os|version")
    return reply(true, platform::json_string(shell.os_info().version));
  if (name == "plugin:app|version") return reply(true, platform::json_string(build::kVersion));
  if (name == "plugin:app|name") return reply(true, platform::json_string("Sorvanel"));
  if (name == "plugin:app|identifier")
    return reply(true, platform::json_string(build::kAppIdentifier));
  if (name == "plugin:window|show") return done(shell.show_window(label));
  if (name == "plugin:window|hide") return done(shell.hide_window(label));
  if (name == "plugin:window|set_focus") return done(shell.focus_window(label));
  if (name == "plugin:window|unminimize") return done(shell.unminimize_window(label));

  const bool updater_call = name.starts_with("plugin:updater|");
  if (updater_call || name == "plugin:process|restart") {
    // Replacing and restarting the program is the main window's business alone.
    if (caller != "main") return reply(false, platform::json_string(refusal(name)));
    // Restart is handled before the updater check, so it works even without an update service.
    if (name == "plugin:process|restart") {
      spdlog::info("restart requested by the main window");
      shell.restart();
      return reply(true, "null");
    }
    if (!updater || !runtime) {
      return reply(false,
                   platform::json_string(
                       "updater not found for this install: no update service in this build"));
    }
    // Non-integer timeouts keep 30 s; integers are clamped, e.g. 500 becomes 1000 and 600000
    // becomes 300000.
    long long timeout_ms = 30'000;
    if (args.contains("timeout") && args["timeout"].is_number_integer()) {
      timeout_ms = std::clamp<long long>(args["timeout"].get<long long>(), 1'000, 300'000);
    }
    // Everything is captured by value because this function returns before the task runs.
    runtime->spawn_blocking([updater, name, reply, timeout_ms] {
      if (name == "plugin:updater|check") {
        auto found = updater->check(std::chrono::milliseconds(timeout_ms));
        if (!found) return reply(false, platform::json_string(fmt_app_error(found.error())));
        // An empty result means no update was found and answers null; otherwise the update's
        // fields go back as JSON.
        if (!*found) return reply(true, "null");
        return reply(true, update_json(**found).dump());
      }
      // Starts as a failure so an updater name matching none of the branches below replies with
      // "unknown updater call".
      Result<void> result = fail(AppError::other("unknown updater call"));
      if (name == "plugin:updater|download") result = updater->download();
      if (name == "plugin:updater|install") result = updater->install();
      if (name == "plugin:updater|download_and_install") result = updater->download_and_install();
      if (result) return reply(true, "null");
      spdlog::warn("{} failed: {}", name, result.error().text());
      reply(false, platform::json_string(fmt_app_error(result.error())));
    });
    return;
  }
  // Reached by any granted shell command that none of the branches above handled.
  reply(false, platform::json_string(commands::command_not_found_text(name)));
}

}  // namespace sorv_lib
