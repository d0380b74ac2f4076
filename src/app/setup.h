// The first-turn setup: what the desktop application does once, on the main thread, when the
// event loop first turns and the shared state is registered. Imports a legacy OpenAI key,
// starts telemetry, builds the tray, makes the hotkeys live, probes for a microphone, sends
// the start-up health report with the last crash record, repairs the launch-at-login entry,
// shows the idle bar and starts the bar tasks; then marks the process as running.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "ground/error.h"
#include "platform/app_shell.h"

namespace sorv_lib {

// The one-shot completion callback of a telemetry event: true when the backend took it.
using TelemetryDone = std::function<void(bool delivered)>;
using TelemetryCapture =
    std::function<void(const std::string& event, nlohmann::ordered_json properties, TelemetryDone)>;

// The services setup calls that belong to other subsystems. An empty hook means the
// subsystem is not part of this program: its step is skipped as described per hook.
struct SetupServices {
  // Creates the telemetry client (version, state). Empty: no telemetry.
  std::function<void(const std::string&, const std::shared_ptr<AppState>&)> create_telemetry;
  // Sends one event. Empty: events are dropped (their callbacks are never called).
  TelemetryCapture capture;
  // Makes the hotkeys live; the second is the same under the hotkey-apply lock. Empty: the
  // hotkeys count as not live.
  std::function<Result<void>(const std::shared_ptr<AppState>&)> apply_hotkeys;
  std::function<Result<void>(const std::shared_ptr<AppState>&)> apply_hotkeys_locked;
  // True when the sound system has a default input device. Empty: no microphone.
  std::function<bool(const std::shared_ptr<AppState>&)> default_microphone_present;
  // Shows the idle bar; and starts the bar's background tasks. Empty: nothing.
  std::function<Result<void>(const std::shared_ptr<AppState>&)> show_bar;
  std::function<void(const std::shared_ptr<AppState>&)> spawn_bar_tasks;
  // Uploads the audio earlier meetings left on this device, when signed in. Empty: nothing.
  std::function<void(const std::shared_ptr<AppState>&)> resume_pending_meetings;
  // Sends the dictations kept on disk by earlier runs again. Empty: nothing.
  std::function<void(const std::shared_ptr<AppState>&)> resend_kept_takes;
};

// The state the shell manages, or null before start-up registered it.
std::shared_ptr<AppState> managed_state(platform::AppShell& shell);

// The process-wide application handle for code that is handed none (text injection). Set
// once by setup.
std::shared_ptr<platform::AppShell> APP_HANDLE();
// Forgets the handle, so that the next setup sets its own: the program sets up once, the tests
// of setup many times in one process.
void forget_app_handle();

// Runs the setup; only a missing state or a failing tray fail it.
Result<void> app_setup(const std::shared_ptr<platform::AppShell>& shell,
                       const SetupServices& services);

// Sets autostart_exe_path through the save rule.
Result<Settings> persist_autostart_path(AppState& state, std::optional<std::string> path);
// Sets launch_at_startup to false through the save rule.
Result<Settings> persist_autostart_disabled(AppState& state);

// The key of a legacy ".env" text: the value of its first usable "OPENAI_API_KEY=" line,
// unquoted; none when no line holds a non-empty key. Every key line, in order.
std::vector<std::string> legacy_openai_keys(std::string_view env_text);
// The legacy ".env" files to look in, in order ($HOME's OneDrive and plain desktop folders).
std::vector<std::filesystem::path> legacy_env_candidates();

}  // namespace sorv_lib
