// The hotkey handler: every hotkey event, from the global-shortcut facility or from a hook
// consumer, ends in on_hotkey_event, which decides what it means for dictation (start a take,
// stop it, latch it after a short tap, toggle a hands-free take, paste the last dictation
// again). It never records or transcribes itself: it spawns the take's start and stop as
// tasks and runs paste-last on a thread of its own, so it returns at once on the caller's
// thread. It also owns the latch state and announces its changes with "sorv:latched".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/hotkey_binding.h"
#include "ground/error.h"
#include "net/telemetry.h"
#include "platform/app_handle.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace sorv_lib::desktop {

// How the running take is latched.
enum class Latch : std::uint8_t { None = 0, HandsFree = 1, Tap = 2 };

// One byte, read and written without a lock by the handler, the take, the cancel command and
// the watchers.
class LatchState {
 public:
  Latch load() const { return static_cast<Latch>(value_.load()); }
  void store(Latch latch) { value_.store(static_cast<std::uint8_t>(latch)); }

 private:
  std::atomic<std::uint8_t> value_{0};
};

// The latch state of this process.
LatchState& process_latch();

// The take as the handler reaches it. The take lives above this folder; app/ fills this
// at start-up, tests use a recording double.
class TakeControl {
 public:
  virtual ~TakeControl() = default;
  // Start and stop a take; called on a runtime thread.
  virtual Result<void> start_dictation() = 0;
  virtual Result<void> stop_dictation() = 0;
  // Pastes the newest dictation again; called on a thread of its own.
  virtual void paste_last() = 0;
  // Shows a failure's display text to the pages ("sorv:error").
  virtual void emit_error(const std::string& text) = 0;
};

// What the handler needs of the rest of the program.
struct HandlerContext {
  std::shared_ptr<TakeControl> take;
  std::shared_ptr<platform::AppHandle> app;  // events to the pages; may be null
  std::shared_ptr<platform::Clock> clock;
  std::function<Settings()> settings;                // a snapshot of the current settings
  std::function<bool()> recording;                   // the recording flag of the shared state
  std::function<std::string()> ui_language;          // the two-letter UI language code
  std::function<void(std::function<void()>)> spawn;  // runs a task on the async runtime
  TelemetrySink telemetry;
  LatchState* latch = &process_latch();
};

// Thread-safe: called on the facility's thread and on both hook consumer threads at once.
class HotkeyHandler {
 public:
  explicit HotkeyHandler(HandlerContext context);

  // pressed: a key or button going down; from_hook: the event came from a hook consumer.
  void on_hotkey_event(HotkeyKind kind, bool pressed, bool from_hook);
  // The primary hotkey, held to dictate, is down now.
  bool primary_held() const { return primary_held_.load(); }
  // "sorv:latched" {latched, kind, lang} to every page. Also called by the take's start.
  void emit_latched();
  // Reads the recording flag now and spawns the hands-free toggle with that value.
  void spawn_hands_free_toggle();

  LatchState& latch() { return *context_.latch; }

 private:
  // A facility press that comes while the same binding is still down (key repeat) is
  // dropped; false for it. A press whose release was lost stops blocking after 60 s.
  bool first_facility_press(HotkeyKind kind, bool pressed);
  void primary_hold_from_facility(bool pressed);
  void start_take();
  void stop_take();
  void start_paste_last();

  HandlerContext context_;

  // The last primary press from the facility (hold mode).
  struct StoredPress {
    std::optional<platform::MonoTime> at;
    std::uint8_t state_at_press = 0;  // 0 idle, 1 recording, 2 recording and tap-latched
  };
  std::mutex press_mutex_;
  StoredPress stored_press_;
  // Facility presses not yet released, per kind (all but the hold-mode primary).
  std::optional<platform::MonoTime> facility_down_[3];
  std::atomic<bool> primary_held_{false};
};

}  // namespace sorv_lib::desktop
