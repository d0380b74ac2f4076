// What page commands may use of the running application.
//
// The commands layer defines this record itself so that it includes nothing above it; app/
// fills it at start-up. The application state derives from it rather than copying its pieces:
// a command then works on the very objects start-up made (one settings holder, one store, one
// runtime, one recorder slot), with no second record to keep in step, and app/ alone sees
// what the state holds beyond it. Tests fill one over the memory doubles.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "cloud/cloud.h"
#include "desktop/hotkeys.h"
#include "dictation/bar.h"
#include "dictation/providers.h"
#include "dictation/relay.h"
#include "dictation/take.h"
#include "ground/error.h"
#include "ground/locked.h"
#include "ground/runtime.h"
#include "meeting/pending.h"
#include "meeting/running.h"
#include "net/telemetry.h"
#include "platform/app_handle.h"
#include "platform/app_shell.h"
#include "platform/held_notices.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "store/history_store.h"

namespace sorv_lib::commands {

struct CommandContext {
  std::shared_ptr<platform::AppHandle> app;  // events to the pages
  // Notices held until the main window shows its first view; null where a test has none.
  std::shared_ptr<platform::HeldNotices> notices;
  std::shared_ptr<platform::AppShell> shell;  // windows, tray, exit; null where a test has none
  platform::Platform platform;                // clock, files, credentials, protector
  std::shared_ptr<Runtime> runtime;           // tasks and timers
  std::filesystem::path data_dir;
  std::shared_ptr<HistoryStore> store;  // history, dictionary, snippets, notes of the account
  // The current settings: read with settings_snapshot, changed only by modify_settings.
  std::shared_ptr<SettingsHolder> settings;

  // The dictation recorder slot: the capture of the running take.
  std::shared_ptr<audio::RecorderSlot> recorder = std::make_shared<audio::RecorderSlot>();
  Locked<bool> recording;  // a take records
  // When the take began: set at its start, cleared when its processing has ended or it was
  // cancelled, so it also marks the take as busy after the recording stopped.
  Locked<std::optional<std::chrono::steady_clock::time_point>> take_started;

  // The recording meeting with its operation flag and lock, and the retry of the audio
  // earlier meetings left on this device.
  std::shared_ptr<meeting::MeetingSlot> meeting = std::make_shared<meeting::MeetingSlot>();
  std::shared_ptr<meeting::PendingRetry> meeting_retry = std::make_shared<meeting::PendingRetry>();

  // The account features: sign-in hand-off, account record, teams, notes and vocabulary
  // sync, formatting lab. Null where a test has none (their commands then fail).
  std::shared_ptr<cloud::Cloud> cloud;

  // The tray follows the pages' UI language; app/ owns the tray and fills both. Empty where
  // there is no tray: the language is then "en" and setting it fails.
  std::function<std::string()> ui_language;
  std::function<Result<void>(const std::string& lang)> set_tray_language;

  // ---- Services of other subsystems that page commands call. app/ fills them at start-up;
  // an empty one means that part is not in this process (each command says what it then does).
  std::shared_ptr<SessionStore> session;      // tokens and remembered credentials
  std::shared_ptr<AuthSession> auth;          // token lifecycle, calls on the signed-in user
  std::shared_ptr<Take> take;                 // the dictation take
  std::shared_ptr<desktop::Hotkeys> hotkeys;  // the live hotkeys and their pause
  Relay* relay = nullptr;                     // the backend relay clients (connection test)
  ProviderHosts provider_hosts;               // own-key services (key test)
  TelemetrySink telemetry;                    // empty: telemetry_capture
  // The bar windows: shown for a moment by a quick-mode rotation; the second hides them unless
  // the idle bar is to stay on screen.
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
  std::atomic<bool> first_view_reported{false};  // the main window's first view was painted

  // The bar windows; null where there are none (tests, the harness without a shell).
  std::shared_ptr<dictation::Bar> bar;

  virtual ~CommandContext() = default;
};

}  // namespace sorv_lib::commands
