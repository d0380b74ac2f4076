// The shared application state: one instance per desktop process, created by start-up and
// reached by every command and background task through a shared pointer. Fields are only
// read and written through their own locks; locks are held around copies, never across a
// network call.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ground/runtime.h"
#include "settings/settings.h"
#include "audio/audio.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "desktop/hotkeys.h"
#include "dictation/providers.h"
#include "dictation/relay.h"
#include "net/telemetry.h"
#include "platform/app_handle.h"
#include "platform/app_shell.h"
#include "platform/platform.h"
#include "store/history_store.h"

namespace sorv_lib::state {

// A value behind a reader-writer lock, read as a copy.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` with the value under the write lock and returns its result.
  template <typename F>
  auto with(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

struct AppState {
  std::shared_ptr<platform::AppHandle> app;  // events to the pages
  std::shared_ptr<platform::AppShell> shell;  // windows, tray, exit; null where a test has none
  platform::Platform platform;               // clock, files, credentials, protector
  std::shared_ptr<Runtime> runtime;          // tasks and timers
  std::filesystem::path data_dir;
  std::filesystem::path settings_path;  // data_dir / "settings.json"
  std::shared_ptr<HistoryStore> store;  // history, dictionary, snippets, notes of the account
  // The current settings: read with settings_snapshot, changed only by modify_settings.
  Locked<Settings> settings;

  // The dictation recorder slot: the capture of the running take.
  Locked<std::optional<audio::Recorder>> recorder;
  Locked<bool> recording;                                                     // a take records
  // When the take began: set at its start, cleared when its processing has ended or it was
  // cancelled, so it also marks the take as busy after the recording stopped.
  Locked<std::optional<std::chrono::steady_clock::time_point>> take_started;

  // ---- Services of other subsystems that page commands call. app/ fills them at start-up;
  // an empty one means that part is not in this process (each command says what it then does).
  std::shared_ptr<SessionStore> session;      // tokens and remembered credentials
  std::shared_ptr<AuthSession> auth;          // token lifecycle, calls on the signed-in user
  std::shared_ptr<desktop::Hotkeys> hotkeys;  // the live hotkeys and their pause
  Relay* relay = nullptr;                     // the backend relay clients (connection test)
  ProviderHosts provider_hosts;               // own-key services (key test)
  TelemetrySink telemetry;                    // empty: telemetry_capture
  // The bar windows: shown for a moment by a quick-mode rotation.
  std::function<Result<void>()> show_bar;
  std::function<void()> hide_bar_if_idle;
  // The account's dictionary and snippet sync: reconciliation for a newly known account, and
  // one push of both lists after a local edit.
  std::function<void(const std::string& email)> spawn_vocab_reconcile;
  std::function<void()> schedule_vocab_push;
  // The install id start-up read from "install.json"; empty: the published one.
  std::function<std::optional<std::string>()> install_id;
  std::filesystem::path machine_id_file = "/etc/machine-id";
  std::chrono::milliseconds quick_mode_settle{1600};  // the rotation's bar stays this long
  // Reported once per process: a stuck busy marker, an install id adopted from the pages.
  std::atomic<bool> busy_stuck_reported{false};
  std::atomic<bool> install_id_merge_reported{false};
};

}  // namespace sorv_lib::state

namespace sorv_lib {
using state::AppState;
}
