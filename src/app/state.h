// The shared application state: one instance per desktop process, created by start-up and
// reached by every command and background task through a shared pointer. Fields are only
// read and written through their own locks; locks are held around copies, never across a
// network call.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "ground/runtime.h"
#include "settings/settings.h"
#include "audio/audio.h"
#include "platform/app_handle.h"
#include "platform/app_shell.h"
#include "platform/platform.h"
#include "store/history_store.h"
#include "window/updater.h"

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
  Locked<std::optional<std::chrono::steady_clock::time_point>> take_started;  // when it began

  // The self-update service behind the main window's "plugin:updater|..." calls; null when the
  // shell has none (tests).
  std::shared_ptr<window::UpdateService> updater;
};

}  // namespace sorv_lib::state

namespace sorv_lib {
using state::AppState;
}
