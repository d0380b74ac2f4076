/*
 * Turns hotkey events into take actions. on_hotkey_event filters facility key repeats, sends
 * hands-free and paste-last on their way, and then picks the primary's meaning: in toggle mode it
 * acts as hands-free, a hook hold starts on press and stops on release, and a facility hold goes
 * through primary_hold_from_facility. That method records the press under press_mutex_ and, at
 * release, either latches a short tap or stops the take. Starts and stops run as spawned tasks,
 * and paste-last runs on a detached thread.
 */
#include "desktop/hotkey_handler.h"

#include <system_error>
#include <thread>

#include "ground/step_trace.h"
#include "logs/crash.h"

namespace sorv_lib::desktop {

namespace {

// A stored press older than this no longer blocks: its release was lost.
constexpr std::chrono::seconds kLostReleaseAfter{60};
// The longest primary press that still counts as a tap.
constexpr long long kTapMaxMs = 399;

// The age is truncated to whole seconds, so a press 59.9 s old still blocks and one 60.0 s old
// does not.
bool older_than_lost_release(platform::MonoTime then, platform::MonoTime now) {
  // Whole seconds, as the age of a press is counted.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= kLostReleaseAfter;
}

}  // namespace

LatchState& process_latch() {
  static LatchState latch;
  return latch;
}

HotkeyHandler::HotkeyHandler(HandlerContext context) : context_(std::move(context)) {}

void HotkeyHandler::on_hotkey_event(HotkeyKind kind, bool pressed, bool from_hook) {
  if (!pressed) trace_step("hotkey released");
  const Settings settings = context_.settings();
  const bool toggle = settings.hotkey_mode == HotkeyMode::Toggle;
  const bool held_primary = kind == HotkeyKind::Primary && !toggle;
  // Hook events skip the repeat filter. So does the hold-mode primary, because
  // primary_hold_from_facility checks its own stored press.
  if (!from_hook && !held_primary && !first_facility_press(kind, pressed)) return;

  switch (kind) {
    case HotkeyKind::HandsFree:
      if (pressed) spawn_hands_free_toggle();
      return;
    case HotkeyKind::PasteLast:
      if (pressed) start_paste_last();
      return;
    case HotkeyKind::Primary:
      break;
  }
  // primary_held_ is updated only in hold mode; in toggle mode it keeps its last value.
  if (!toggle) primary_held_.store(pressed);
  if (toggle) {
    // The primary key then behaves exactly like the hands-free key.
    if (pressed) spawn_hands_free_toggle();
    return;
  }
  if (!from_hook) {
    primary_hold_from_facility(pressed);
    return;
  }
  // Hook events: press starts, release stops, no tap latch.
  if (pressed) {
    context_.latch->store(Latch::None);
    start_take();
  } else {
    stop_take();
  }
}

// Uses the same lock as the stored press, since the facility thread and both hook consumers may
// call at once. The kind indexes the three-entry array directly.
bool HotkeyHandler::first_facility_press(HotkeyKind kind, bool pressed) {
  const auto now = context_.clock->now_monotonic();
  std::lock_guard lock(press_mutex_);
  auto& down = facility_down_[static_cast<int>(kind)];
  // A release clears the record and always passes, so a release is never filtered.
  if (!pressed) {
    down.reset();
    return true;
  }
  if (down && !older_than_lost_release(*down, now)) return false;
  down = now;
  return true;
}

void HotkeyHandler::primary_hold_from_facility(bool pressed) {
  const auto now = context_.clock->now_monotonic();
  if (pressed) {
    const bool recording = context_.recording();
    std::uint8_t state_at_press = 0;
    {
      std::lock_guard lock(press_mutex_);
      if (stored_press_.at && !older_than_lost_release(*stored_press_.at, now)) {
        return;  // the facility repeats presses while the key is held
      }
      // recording is read before the lock. The state is 2 when a tap latch holds a running take, 1
      // when a take runs without it, and 0 when idle.
      state_at_press = (context_.latch->load() == Latch::Tap && recording) ? 2 : recording ? 1 : 0;
      stored_press_ = StoredPress{now, state_at_press};
    }
    // This press only stops the take, and its release later returns early because of the stored
    // state 2.
    if (state_at_press == 2) {
      stop_take();  // this press ends the tap-latched take
      return;
    }
    context_.latch->store(Latch::None);
    start_take();
    return;
  }

  StoredPress press;
  {
    std::lock_guard lock(press_mutex_);
    // Taking the record also clears it, so a second release, or a release with no stored press,
    // does nothing.
    press = std::exchange(stored_press_, StoredPress{});
  }
  if (!press.at) return;
  if (press.state_at_press == 2) return;  // the take stays latched
  const long long held_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *press.at).count();
  // Example: a 250 ms hold that started from idle latches, with tap_latches on, and recording goes
  // on. A 400 ms hold, or one that began while recording, stops the take.
  if (press.state_at_press == 0 && held_ms <= kTapMaxMs && context_.settings().tap_latches) {
    context_.latch->store(Latch::Tap);
    emit_latched();
    if (context_.telemetry) context_.telemetry("hotkey.tap_latched", {{"held_ms", held_ms}});
    return;
  }
  stop_take();
}

// Without an app handle nothing is sent. The language falls back to "en" when no language function
// is set.
void HotkeyHandler::emit_latched() {
  if (!context_.app) return;
  const Latch latch = context_.latch->load();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["latched"] = latch == Latch::HandsFree || latch == Latch::Tap;
  payload["kind"] = latch == Latch::HandsFree ? nlohmann::ordered_json("hands_free")
                    : latch == Latch::Tap     ? nlohmann::ordered_json("tap")
                                              : nlohmann::ordered_json(nullptr);
  payload["lang"] = context_.ui_language ? context_.ui_language() : std::string("en");
  context_.app->emit_all("sorv:latched", payload);
}

// The recording flag is read now, and the task acts on that value. The task captures a raw latch
// pointer, so the LatchState must outlive the task.
void HotkeyHandler::spawn_hands_free_toggle() {
  const bool recording = context_.recording();
  auto take = context_.take;
  auto* latch = context_.latch;
  context_.spawn([take, latch, recording] {
    Result<void> done;
    if (recording) {
      done = take->stop_dictation();
    } else {
      latch->store(Latch::HandsFree);
      done = take->start_dictation();
    }
    if (!done) take->emit_error(fmt_app_error(done.error()));
  });
}

void HotkeyHandler::start_take() {
  auto take = context_.take;
  context_.spawn([take] {
    if (auto started = take->start_dictation(); !started) {
      take->emit_error(fmt_app_error(started.error()));
    }
  });
}

void HotkeyHandler::stop_take() {
  auto take = context_.take;
  context_.spawn([take] {
    trace_step("stop job runs");
    if (auto stopped = take->stop_dictation(); !stopped) {
      take->emit_error(fmt_app_error(stopped.error()));
    }
  });
}

// The thread is detached and never joined; a failure to create it ends in panic.
void HotkeyHandler::start_paste_last() {
  try {
    std::thread([take = context_.take] { take->paste_last(); }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace sorv_lib::desktop
