// The keyboard and mouse hooks: bindings the global-shortcut facility cannot serve
// (modifier-only chords like Ctrl+Shift, combinations another program holds, the middle and
// side mouse buttons, the double-Ctrl quick-mode gesture).
//
// The decisions are pure functions of (state, event): modhook_step and mousehook_step track
// the keys held, say whether the event is swallowed and which binding events it fires. A
// hook host runs one platform hook on its own thread ("sorv-modhook", "sorv-mousehook"),
// feeds every event through the step function under the state's mutex, and queues the
// binding events on a channel; a consumer thread per hook ("sorv-modhook-co",
// "sorv-mousehook-" : the OS keeps 15 bytes of a thread name) takes them off and calls the
// hotkey handler or the quick-mode rotation.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/hotkey_binding.h"
#include "ground/bounded_wait.h"
#include "ground/error.h"
#include "platform/input_hooks.h"

namespace sorv_lib::desktop {

// What a hook sends its consumer. kind: 0 primary, 1 hands-free, 2 the double-Ctrl gesture
// (always a press).
struct HookEvent {
  bool pressed = false;
  std::uint8_t kind = 0;
  bool operator==(const HookEvent&) const = default;
};
inline constexpr std::uint8_t kHookPrimary = 0;
inline constexpr std::uint8_t kHookHandsFree = 1;
inline constexpr std::uint8_t kHookQuickMode = 2;

// The outcome of one input event: whether it is kept from other programs, and the events
// fired, in the order primary, hands-free, quick mode.
struct HookStep {
  bool swallow = false;
  std::array<HookEvent, 3> events{};
  std::uint8_t count = 0;
  void add(HookEvent event) { events[count++] = event; }
};

// One keyboard binding slot.
struct KeyBindingSlot {
  std::optional<Chord> chord;
  ChordTrigger trigger = ChordTrigger::Hold;
  std::optional<platform::MonoTime> pressed_at;
  bool active = false;       // the chord's key went down with the right modifiers, not up yet
  bool reported = false;     // a press was reported and its release is still owed
  bool armed = false;        // a modifier-only Tap chord is held
  bool interrupted = false;  // another key went down while armed
};

struct KeyboardHookState {
  bool enabled = false;  // disabled: everything passes, nothing is reported
  KeyBindingSlot primary;
  KeyBindingSlot hands_free;
  std::optional<platform::MonoTime> ctrl_down_at;      // a lone Ctrl press
  std::optional<platform::MonoTime> last_ctrl_tap_at;  // the last lone Ctrl tap
  bool double_ctrl = false;
  ModCombo mods;  // the modifiers held, as the hook saw them
};

// The keyboard hook's bindings as the registration sets them.
struct KeyboardBindings {
  std::optional<Chord> primary;
  bool primary_tap = false;         // the primary chord fires on a tap (toggle mode)
  std::optional<Chord> hands_free;  // always a Tap chord
  bool double_ctrl = false;
  bool any() const { return primary || hands_free || double_ctrl; }
};

// Rebinds an enabled state: both slots and the flag set, their timing and flags cleared, both
// Ctrl instants cleared; the modifier record is kept. A disabled state is left alone.
void modhook_configure(KeyboardHookState& state, const KeyboardBindings& bindings);
// One key event.
HookStep modhook_step(KeyboardHookState& state, const platform::KeyInput& input);

struct MouseSlot {
  MouseButton button = MouseButton::Middle;
  bool press_only = false;  // no release event (toggle mode, hands-free)
  bool down = false;
};

struct MouseHookState {
  bool enabled = false;
  std::optional<MouseSlot> primary;
  std::optional<MouseSlot> hands_free;
};

struct MouseBinding {
  MouseButton button = MouseButton::Middle;
  bool press_only = false;
};
struct MouseBindings {
  std::optional<MouseBinding> primary;
  std::optional<MouseBinding> hands_free;
  bool any() const { return primary || hands_free; }
};

// Rebinds an enabled state (both slots, not down); a disabled state is left alone.
void mousehook_configure(MouseHookState& state, const MouseBindings& bindings);
// One button event.
HookStep mousehook_step(MouseHookState& state, const platform::ButtonInput& input);

// A multi-producer queue without bound; receive blocks until an event or the close.
class HookChannel {
 public:
  void send(HookEvent event);
  // None once closed and drained.
  std::optional<HookEvent> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<HookEvent> queue_;
  bool closed_ = false;
};

// Where the consumers deliver.
struct HookTargets {
  // on_hotkey_event(kind, pressed, from hook = true).
  std::function<void(HotkeyKind, bool)> hotkey;
  // The double-Ctrl gesture; empty: the gesture does nothing.
  std::function<Result<void>()> rotate_quick_mode;
};

enum class HookInstall { Absent, Installing, Installed, Failed };

// Runs one hook: its state, installation record, threads and channel. install, configure and
// remove are called one at a time (the registration holds the hotkey-apply lock); the hook
// and consumer threads run beside them.
template <typename Spec>
class HookHost {
 public:
  using Bindings = typename Spec::Bindings;
  using State = typename Spec::State;

  // `waits` bounds the wait for the installation report (the steady clock when null).
  HookHost(std::shared_ptr<platform::InputHooks> hooks, HookTargets targets,
           std::shared_ptr<BoundedWait> waits = nullptr);
  ~HookHost();
  HookHost(const HookHost&) = delete;
  HookHost& operator=(const HookHost&) = delete;

  // Not installed: a fresh channel (the old consumer ends), the state enabled with these
  // bindings and a cleared modifier record, then the hook thread and its consumer; waits at
  // most `wait` for the hook's installation report. Installed or installing: rebinds,
  // keeping the modifier record. Success once the hook reports it is in place; the error of
  // a failed installation, or "... not installed in time".
  Result<void> install(const Bindings& bindings, std::chrono::milliseconds wait);
  // Rebinds the hook state (pausing passes empty bindings); nothing while not installed.
  void configure(const Bindings& bindings);
  // Ends the hook thread and its consumer and disables the state; logs the uninstall line
  // when the hook was in place.
  void remove();

  HookInstall status() const;
  // A copy of the state, for tests.
  State state() const;

 private:
  struct Shared;
  void start_threads(const std::shared_ptr<Shared>& shared);
  // The hook thread: runs the hook, turning input into events on the channel.
  static void run_hook(const std::shared_ptr<Shared>& shared,
                       const std::shared_ptr<HookChannel>& channel);
  // The hook reports whether it is in place; an install waiting for it is woken.
  static void report_installed(Shared& shared, Result<void> result);
  // The consumer thread: hands the channel's events to the targets until it closes.
  static void consume(const std::shared_ptr<HookChannel>& channel, const HookTargets& targets);
  void stop_threads();

  std::shared_ptr<platform::InputHooks> hooks_;
  HookTargets targets_;
  std::shared_ptr<BoundedWait> waits_;
  std::shared_ptr<Shared> shared_;
  std::thread hook_thread_;
  std::thread consumer_thread_;
};

struct KeyboardSpec {
  using Bindings = KeyboardBindings;
  using State = KeyboardHookState;
};
struct MouseSpec {
  using Bindings = MouseBindings;
  using State = MouseHookState;
};

using KeyboardHookHost = HookHost<KeyboardSpec>;
using MouseHookHost = HookHost<MouseSpec>;

extern template class HookHost<KeyboardSpec>;
extern template class HookHost<MouseSpec>;

}  // namespace sorv_lib::desktop
