/*
 * Runs the first-turn setup of the desktop process and holds the process-wide application handle.
 * app_setup needs the AppState to be managed by the shell already. It imports a legacy OpenAI key,
 * creates telemetry, publishes the handle and builds the tray. Then it applies the hotkeys
 * (healing them if needed), checks the microphone and main window, and reports boot health. Next
 * it repairs launch-at-login and starts the bar, then resumes meetings and kept takes before the
 * running phase begins. The handle is a shared pointer guarded by a mutex: APP_HANDLE returns a
 * copy and forget_app_handle clears it.
 */
#include "app/setup.h"

#include <cstdlib>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/tray.h"
#include "auth/keys.h"
#include "auth/session_store.h"
#include "ground/build_config.h"
#include "ground/phase.h"
#include "ground/text.h"
#include "logs/crash.h"
#include "settings/install.h"
#include "settings/settings.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {

std::mutex g_app_handle_mutex;
std::shared_ptr<platform::AppShell> g_app_handle;

// Does nothing without a capture service. By default the delivery outcome is ignored.
void capture(
    const SetupServices& services, const std::string& event, nlohmann::ordered_json properties,
    TelemetryDone done = [](bool) {}) {
  if (services.capture) services.capture(event, std::move(properties), std::move(done));
}

// Removes every leading and trailing `c`. For example, with c = '\'', "''ab'" becomes "ab", and
// text made only of `c` becomes "".
std::string strip_all(std::string text, char c) {
  std::size_t begin = text.find_first_not_of(c);
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(c);
  return text.substr(begin, end - begin + 1);
}

// An OpenAI key left in a legacy ".env" file of the user's desktop folders.
void import_legacy_openai_key(AppState& state) {
  auto session_store = session();
  // With no session store there is nowhere to keep the key, so the import is skipped.
  if (!session_store) return;
  KeyStore keys(state.platform.credentials, *session_store);
  // An OpenAI key already stored is never replaced by one from a file.
  if (keys.has_secret(Provider::OpenAi)) return;
  for (const auto& candidate : legacy_env_candidates()) {
    std::error_code ec;
    // The error_code overload does not throw; an error counts as a missing file.
    if (!fs::exists(candidate, ec)) continue;
    auto text = state.platform.files->read_file(candidate);
    if (!text) continue;
    for (const auto& key : legacy_openai_keys(*text)) {
      // The first key the store accepts ends the import, so later candidates are never read.
      if (!keys.set_secret(Provider::OpenAi, key)) continue;  // try the next line
      spdlog::info("imported OpenAI key from legacy .env at {}", candidate.string());
      spdlog::info("migrated {} api key(s) from legacy .env", 1);
      return;
    }
  }
}

// The launch-at-login entry and the settings agree afterwards.
void repair_launch_at_login(platform::AppShell& shell, AppState& state,
                            const SetupServices& services) {
  platform::Autostart* entry = shell.autostart();
  // Does nothing when the shell offers no launch-at-login entry.
  if (!entry) return;
  // A failed query counts as disabled.
  const bool enabled = entry->is_enabled().value_or(false);
  const Settings snapshot = settings_snapshot(*state.settings);
  std::optional<std::string> exe;
  if (auto path = shell.current_exe()) exe = path->string();
  const auto& stored = snapshot.autostart_exe_path;

  // There are four cases of setting × entry. In the on/on case, with stored "/a/app" and current
  // exe "/b/app", the entry is disabled and enabled again to point at /b/app, and the new path is
  // stored.
  if (snapshot.launch_at_startup && enabled) {
    // Nothing to do when the current exe is unknown or matches the stored path.
    if (!exe || exe == stored) return;
    auto refreshed = entry->disable();
    if (refreshed) refreshed = entry->enable();
    if (!refreshed) {
      spdlog::warn("failed to refresh autostart path: {}", fmt_app_error(refreshed.error()));
      return;
    }
    (void)persist_autostart_path(state, exe);
    capture(services, "heal.autostart_path", nlohmann::ordered_json::object());
    spdlog::info("autostart path refreshed to current exe");
  } else if (snapshot.launch_at_startup) {
    // The entry was registered for this very exe but is now off at OS level, so the setting is
    // turned off to match.
    if (stored && exe && *stored == *exe) {
      spdlog::info("autostart disabled at OS level — persisting to settings");
      (void)persist_autostart_disabled(state);
      return;
    }
    // There is no stored path or it names another exe, so the entry is registered at the current
    // one.
    if (auto enabled_now = entry->enable(); !enabled_now) {
      spdlog::warn("failed to re-register autostart: {}", fmt_app_error(enabled_now.error()));
      return;
    }
    (void)persist_autostart_path(state, exe);
    if (stored) {
      capture(services, "heal.autostart_reregistered", {{"had_stored_path", true}});
      spdlog::info("autostart entry missing/stale — re-registered at current exe");
    } else {
      spdlog::info("autostart registered at current exe (first run)");
    }
  } else if (enabled) {
    if (auto removed = entry->disable(); !removed) {
      spdlog::warn("failed to disable autostart at OS: {}", fmt_app_error(removed.error()));
    }
    (void)modify_settings(*state.settings, [](Settings& s) { s.autostart_exe_path.reset(); });
  }
}

// Applies the hotkeys; when they cannot be applied, the primary one is reset to its default
// and applied again (noted in `healed`). Whether they are in place.
bool apply_hotkeys_or_heal(const std::shared_ptr<AppState>& state, const SetupServices& services,
                           std::vector<std::string>& healed) {
  // Without an apply step the hotkeys count as not in place.
  if (!services.apply_hotkeys) return false;
  auto applied = services.apply_hotkeys(state);
  if (applied) return true;
  spdlog::warn("hotkey register failed ({}); resetting to default", fmt_app_error(applied.error()));
  auto reset =
      modify_settings(*state->settings, [](Settings& s) { s.hotkey = default_settings().hotkey; });
  // The retry runs only if the reset was saved; any remaining failure leaves hotkey_ok false.
  if (reset && services.apply_hotkeys_locked && services.apply_hotkeys_locked(state)) {
    healed.push_back("hotkey_reset");
    capture(services, "heal.hotkey_reset", nlohmann::ordered_json::object());
    return true;
  }
  return false;
}

bool microphone_present(const std::shared_ptr<AppState>& state, const SetupServices& services) {
  // Only the variable's presence matters; its value is not read.
  if (std::getenv("SORV_TEST_SKIP_MIC_PROBE")) {
    spdlog::warn("SORV_TEST_SKIP_MIC_PROBE set — not enumerating input devices");
    return true;
  }
  // Counts as absent when no probe service is set.
  return services.default_microphone_present && services.default_microphone_present(state);
}

struct BootChecks {
  bool hotkey_ok = false;
  bool mic_ok = false;
  bool sorvbar_ok = false;  // the main window exists
};

// The start-up health report, with the last crash record; its delivery settles that record.
void report_boot_health(AppState& state, const SetupServices& services, const BootChecks& checks,
                        std::vector<std::string> healed) {
  // Read before the report so that the record goes out with it and is settled by the delivery
  // callback.
  LastCrash last = read_last_crash();
  // The process counts as packaged when the system layer reports a package full name.
  const bool packaged = state.platform.system && state.platform.system->package_full_name();
  nlohmann::ordered_json boot;
  boot["hotkey_ok"] = checks.hotkey_ok;
  boot["mic_ok"] = checks.mic_ok;
  boot["sorvbar_ok"] = checks.sorvbar_ok;
  boot["msix"] = packaged;
  boot["channel"] = packaged ? "msix" : "direct";
  boot["healed"] = std::move(healed);
  boot["ms_to_manage"] = MS_TO_MANAGE.load();
  boot["ms_state_init"] = MS_STATE_INIT.load();
  boot["wal_bytes"] = WAL_BYTES.load();
  auto install_id = INSTALL_ID();
  auto updated_from = UPDATED_FROM();
  // Missing values are sent as JSON null.
  boot["install_id"] = install_id ? nlohmann::ordered_json(*install_id) : nullptr;
  boot["updated_from"] = updated_from ? nlohmann::ordered_json(*updated_from) : nullptr;
  boot["last_crash"] = last.record;
  capture(services, "health.boot", std::move(boot),
          [at = last.at](bool delivered) { ack_last_crash(at, delivered); });
}

// The idle bar, when the settings keep it on screen, and the bar's tasks.
void start_bar(const std::shared_ptr<AppState>& state, const SetupServices& services) {
  // The bar is shown only when its setting keeps it visible. A failed show is logged, and the
  // bar's tasks are spawned either way.
  if (services.show_bar && settings_snapshot(*state->settings).idle_bar_visible) {
    if (auto shown = services.show_bar(state); !shown) {
      spdlog::warn("idle pill show at boot failed: {}", fmt_app_error(shown.error()));
    }
  }
  if (services.spawn_bar_tasks) services.spawn_bar_tasks(state);
}

}  // namespace

std::shared_ptr<AppState> managed_state(platform::AppShell& shell) {
  // Returns null when the shell manages nothing, which app_setup checks. The cast itself checks no
  // type.
  return std::static_pointer_cast<AppState>(shell.managed());
}

std::shared_ptr<platform::AppShell> APP_HANDLE() {
  std::lock_guard lock(g_app_handle_mutex);
  // Returns a copy taken under the lock, so the caller keeps the shell even if it is forgotten
  // afterwards.
  return g_app_handle;
}

void forget_app_handle() {
  std::lock_guard lock(g_app_handle_mutex);
  g_app_handle.reset();
}

std::vector<std::string> legacy_openai_keys(std::string_view env_text) {
  constexpr std::string_view kPrefix = "OPENAI_API_KEY=";
  std::vector<std::string> keys;
  std::size_t start = 0;
  // `<=` lets an empty last line after a final newline be examined too; it yields nothing.
  while (start <= env_text.size()) {
    std::size_t end = env_text.find('\n', start);
    std::string_view line =
        env_text.substr(start, end == std::string_view::npos ? end : end - start);
    // A carriage return is dropped only from lines ended by a newline.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string trimmed = trim_unicode(line);
    // For example, the line `  OPENAI_API_KEY="k1"` is trimmed and its value has its quotes
    // stripped, giving k1. A value that is empty after stripping is skipped.
    if (trimmed.size() > 14 && trimmed.starts_with(kPrefix)) {
      std::string key = trim_unicode(std::string_view(trimmed).substr(kPrefix.size()));
      key = strip_all(strip_all(key, '\''), '"');
      if (!key.empty()) keys.push_back(key);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return keys;
}

std::vector<fs::path> legacy_env_candidates() {
  const char* home = std::getenv("HOME");
  // With HOME unset or empty there are no candidates. Otherwise the two paths are checked in this
  // order.
  if (!home || !*home) return {};
  const fs::path base(home);
  return {base / "OneDrive" / "Desktop" / "mellow-quill" / ".env",
          base / "Desktop" / "mellow-quill" / ".env"};
}

// A nullopt path clears the stored path.
Result<Settings> persist_autostart_path(AppState& state, std::optional<std::string> path) {
  return modify_settings(*state.settings, [&](Settings& s) { s.autostart_exe_path = path; });
}

Result<Settings> persist_autostart_disabled(AppState& state) {
  return modify_settings(*state.settings, [](Settings& s) { s.launch_at_startup = false; });
}

Result<void> app_setup(const std::shared_ptr<platform::AppShell>& shell,
                       const SetupServices& services) {
  auto state = managed_state(*shell);
  // This is a precondition: the state must be managed before the shell runs setup.
  if (!state) return fail(AppError::other("app state was not managed before run()"));
  import_legacy_openai_key(*state);
  if (services.create_telemetry) services.create_telemetry(build::kVersion, state);
  {
    // The handle for code that is handed none.
    std::lock_guard lock(g_app_handle_mutex);
    // Only the first shell is kept; a later call leaves the handle as it is.
    if (!g_app_handle) g_app_handle = shell;
  }
  // A tray failure ends setup before any boot check, report or repair.
  if (auto tray = create_tray(*shell); !tray) return fail(tray.error());

  std::vector<std::string> healed;
  BootChecks checks;
  checks.hotkey_ok = apply_hotkeys_or_heal(state, services, healed);
  checks.mic_ok = microphone_present(state, services);
  // This is sorvbar_ok: whether the main window exists.
  checks.sorvbar_ok = shell->window_exists("main");
  report_boot_health(*state, services, checks, std::move(healed));
  repair_launch_at_login(*shell, *state, services);
  start_bar(state, services);
  // Each remaining step runs only when its service is set.
  if (services.resume_pending_meetings) services.resume_pending_meetings(state);
  if (services.resend_kept_takes) services.resend_kept_takes(state);
  // From now on the phase is "running".
  RUNNING.store(true);
  return {};
}

}  // namespace sorv_lib
