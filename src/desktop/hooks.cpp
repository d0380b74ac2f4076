/*
 * Turns raw key and pointer-button input from the platform hooks into hotkey press and release
 * events, and runs each hook with its own thread and a consumer thread. modhook_step and
 * mousehook_step are state machines over the hook state; the hook thread calls them under the
 * shared state mutex, sends the resulting events into a HookChannel and returns whether the input
 * is swallowed. The consumer drains the channel into the hotkey and quick-mode targets. HookHost
 * installs by resetting and configuring the state, marking itself Installing, starting both
 * threads and waiting for the hook's report; remove stops the hook, joins its thread, closes the
 * channel and joins the consumer.
 */
#include "desktop/hooks.h"

#include <pthread.h>

#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logs/crash.h"

namespace sorv_lib::desktop {

namespace vk = platform::vk;
using platform::MonoTime;

namespace {

// Longest Ctrl press that still counts as a tap for double Ctrl.
constexpr std::chrono::milliseconds kCtrlTapMax{300};
// Longest gap from one Ctrl tap's release to the next one's release.
constexpr std::chrono::milliseconds kDoubleCtrlWithin{500};
// Longest hold of a modifier-only tap chord that still fires.
constexpr std::chrono::milliseconds kChordTapMax{400};

// At most `limit` from `then` to `now`; a clock that went backwards counts as within.
bool within(MonoTime then, MonoTime now, std::chrono::milliseconds limit) {
  // With a 300 ms limit, then=1000 and now=1300 is within, now=1301 is not, and now=900 is within.
  return now < then || now - then <= limit;
}

void clear_ctrl_instants(KeyboardHookState& state) {
  state.ctrl_down_at.reset();
  state.last_ctrl_tap_at.reset();
}

void reset_slot(KeyBindingSlot& slot, std::optional<Chord> chord, ChordTrigger trigger) {
  // Value-initialising first drops all progress (active, armed, reported, interrupted,
  // pressed_at), so a reported hold gets no release event here.
  slot = KeyBindingSlot{};
  slot.chord = std::move(chord);
  slot.trigger = trigger;
}

// Another (non-modifier) key for one slot.
void other_key(KeyBindingSlot& slot, vk::Code key, bool down, const ModCombo& mods,
               std::uint8_t kind, HookStep& step) {
  // The slot's own key. Going down with exactly the chord's modifiers it is swallowed and reports
  // one press; repeats are swallowed with no event. Only a Hold chord sets reported, so a Tap
  // chord gets a press and never a release.
  if (slot.chord && slot.chord->key && *slot.chord->key == key) {
    if (down) {
      if (mods != slot.chord->mods) return;  // other modifiers: not ours, not swallowed
      step.swallow = true;
      if (slot.active) return;  // key repeat
      slot.active = true;
      if (slot.trigger == ChordTrigger::Hold) slot.reported = true;
      step.add({true, kind});
    } else if (slot.active) {
      step.swallow = true;
      const bool owed = slot.reported && slot.trigger == ChordTrigger::Hold;
      slot.active = false;
      slot.reported = false;
      if (owed) step.add({false, kind});
    }
    return;
  }
  // A keyed chord ignores every other key.
  if (slot.chord && slot.chord->key) return;
  // A modifier-only chord (or none): another key going down cancels it.
  if (!down) return;
  // Marks a Tap chord so its modifier release will not fire, and ends a reported Hold chord now.
  slot.interrupted = true;
  if (slot.reported) {
    slot.reported = false;
    step.add({false, kind});
  }
}

// A modifier went down or up, for one slot.
void modifier_change(KeyBindingSlot& slot, bool down, const ModCombo& mods, MonoTime now,
                     std::uint8_t kind, HookStep& step) {
  // Runs after state.mods has taken the change, so mods is the new combination.
  if (!slot.chord) return;
  const bool match = mods == slot.chord->mods;
  if (slot.chord->key) {
    // Releasing a modifier first ends a held keyed chord.
    if (!match && slot.reported && slot.trigger == ChordTrigger::Hold) {
      slot.reported = false;
      step.add({false, kind});
    }
    return;
  }
  // A modifier-only Hold chord is pressed exactly while the modifiers equal the chord's: for
  // Ctrl+Shift, Shift going down after Ctrl reports the press and either key going up reports the
  // release.
  if (slot.trigger == ChordTrigger::Hold) {
    if (match && !slot.reported) {
      slot.reported = true;
      step.add({true, kind});
    } else if (!match && slot.reported) {
      slot.reported = false;
      step.add({false, kind});
    }
    return;
  }
  // A Tap chord arms the moment the modifiers match. A modifier joining keeps it armed but
  // interrupted, and matching again later does not clear that. The first release that breaks the
  // match fires one press event when not interrupted and held at most 400 ms: armed at 0, released
  // at 250 fires, at 450 does not.
  if (match && !slot.armed) {
    slot.armed = true;
    slot.interrupted = false;
    slot.pressed_at = now;
  } else if (!match && slot.armed) {
    if (down) {
      slot.interrupted = true;  // another modifier joined
      return;
    }
    slot.armed = false;
    const auto pressed_at = std::exchange(slot.pressed_at, std::nullopt);
    const bool quick = !pressed_at || within(*pressed_at, now, kChordTapMax);
    if (!slot.interrupted && quick) step.add({true, kind});
  }
}

void set_thread_name(const char* name) {
  // Linux caps thread names at 15 characters; a failed rename is ignored.
  pthread_setname_np(pthread_self(), name);
}

template <typename F>
std::thread spawn_thread(F&& body, const char* failure) {
  // std::thread throws std::system_error when no thread can be started; that becomes a panic with
  // the text `failure`.
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    panic(failure);
  }
}

}  // namespace

void modhook_configure(KeyboardHookState& state, const KeyboardBindings& bindings) {
  // A disabled state keeps no bindings, so install enables the state before configuring it.
  if (!state.enabled) return;
  // The primary chord is a Tap only when it is bound and primary_tap is set, else a Hold;
  // hands-free is always a Tap.
  reset_slot(state.primary, bindings.primary,
             bindings.primary && bindings.primary_tap ? ChordTrigger::Tap : ChordTrigger::Hold);
  reset_slot(state.hands_free, bindings.hands_free, ChordTrigger::Tap);
  state.double_ctrl = bindings.double_ctrl;
  // A Ctrl tap from before the change cannot pair with one after it.
  clear_ctrl_instants(state);
}

HookStep modhook_step(KeyboardHookState& state, const platform::KeyInput& input) {
  HookStep step;
  // The program's own synthesised keys never count.
  if (input.injected || !state.enabled) return step;
  const bool down = input.down;
  const MonoTime now = input.at;

  // Shift, Alt and Super only update the modifier set; any of them going down breaks a Ctrl tap in
  // progress.
  switch (input.key) {
    case vk::kLeftShift:
    case vk::kRightShift:
    case vk::kLeftAlt:
    case vk::kRightAlt:
    case vk::kLeftSuper:
    case vk::kRightSuper:
      if (input.key == vk::kLeftShift || input.key == vk::kRightShift) {
        state.mods.shift = down;
      } else if (input.key == vk::kLeftAlt || input.key == vk::kRightAlt) {
        state.mods.alt = down;
      } else {
        state.mods.win = down;
      }
      if (down) clear_ctrl_instants(state);
      break;
    case vk::kLeftCtrl:
    case vk::kRightCtrl:
      if (state.double_ctrl) {
        // mods.ctrl is updated only afterwards, so this is the first edge of a press, not a key
        // repeat. Ctrl pressed with another modifier held cannot be a tap.
        if (down && !state.mods.ctrl) {
          if (state.mods.shift || state.mods.alt || state.mods.win) {
            clear_ctrl_instants(state);
          } else {
            state.ctrl_down_at = now;
          }
        } else if (!down) {
          const auto pressed = std::exchange(state.ctrl_down_at, std::nullopt);
          // A press over 300 ms, or one with no recorded start, breaks the pair.
          if (!pressed || !within(*pressed, now, kCtrlTapMax)) {
            state.last_ctrl_tap_at.reset();
          } else {
            const auto last = std::exchange(state.last_ctrl_tap_at, std::nullopt);
            // Example: taps released at 100 ms and 400 ms are 300 ms apart, within 500, so quick
            // mode fires; the first tap is forgotten, so a third tap only starts a new pair.
            if (!last || !within(*last, now, kDoubleCtrlWithin)) {
              state.last_ctrl_tap_at = now;
            } else {
              step.add({true, kHookQuickMode});  // a third tap starts over
            }
          }
        }
      }
      state.mods.ctrl = down;
      break;
    default:
      // Both slots see every other key and either may set swallow; a key going down also ends a
      // Ctrl tap, so Ctrl+C never counts.
      other_key(state.primary, input.key, down, state.mods, kHookPrimary, step);
      other_key(state.hands_free, input.key, down, state.mods, kHookHandsFree, step);
      if (down) clear_ctrl_instants(state);
      return step;
  }

  // A modifier changed. Modifier keys are never swallowed. The quick event (filled above)
  // goes after the slots' events.
  HookStep slots;
  modifier_change(state.primary, down, state.mods, now, kHookPrimary, slots);
  modifier_change(state.hands_free, down, state.mods, now, kHookHandsFree, slots);
  for (std::uint8_t i = 0; i < step.count; ++i) slots.add(step.events[i]);
  return slots;
}

void mousehook_configure(MouseHookState& state, const MouseBindings& bindings) {
  // Each bound button becomes a slot marked not down; a disabled state stays unbound.
  if (!state.enabled) return;
  auto slot = [](const std::optional<MouseBinding>& binding) -> std::optional<MouseSlot> {
    if (!binding) return std::nullopt;
    return MouseSlot{binding->button, binding->press_only, false};
  };
  state.primary = slot(bindings.primary);
  state.hands_free = slot(bindings.hands_free);
}

HookStep mousehook_step(MouseHookState& state, const platform::ButtonInput& input) {
  HookStep step;
  if (input.injected || !state.enabled) return step;
  // Middle and X1 map directly; every other button is treated as X2.
  const MouseButton button = input.button == platform::PointerButton::Middle ? MouseButton::Middle
                             : input.button == platform::PointerButton::X1   ? MouseButton::X1
                                                                             : MouseButton::X2;
  // The bound button going down is always swallowed, repeats included, with one press event; going
  // up it is swallowed only after a taken press, and a press_only slot sends no release. A button
  // bound to both slots serves both.
  auto serve = [&](std::optional<MouseSlot>& slot, std::uint8_t kind) {
    if (!slot || slot->button != button) return;
    if (input.down) {
      step.swallow = true;
      if (slot->down) return;
      slot->down = true;
      step.add({true, kind});
    } else if (slot->down) {
      slot->down = false;
      step.swallow = true;
      if (!slot->press_only) step.add({false, kind});
    }
  };
  serve(state.primary, kHookPrimary);
  serve(state.hands_free, kHookHandsFree);
  return step;
}

void HookChannel::send(HookEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Events sent after close are dropped.
    if (closed_) return;
    queue_.push_back(event);
  }
  cv_.notify_one();
}

std::optional<HookEvent> HookChannel::receive() {
  std::unique_lock lock(mutex_);
  // After close the queued events are still handed out; nullopt comes only when the queue is
  // empty.
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  HookEvent event = queue_.front();
  queue_.pop_front();
  return event;
}

void HookChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Every waiting receiver wakes and sees closed_.
  cv_.notify_all();
}

// ---- the hook hosts ----

namespace {

template <typename Spec>
constexpr bool kIsKeyboard = std::is_same_v<Spec, KeyboardSpec>;

// The texts and thread names of each hook.
template <typename Spec>
struct Names;
// The consumer names are cut to 15 characters to fit the Linux thread-name limit.
template <>
struct Names<KeyboardSpec> {
  static constexpr const char* kPrefix = "modhook";
  static constexpr const char* kThread = "sorv-modhook";
  static constexpr const char* kConsumer = "sorv-modhook-co";  // "sorv-modhook-consume"
  static constexpr const char* kSpawnThread = "spawn modhook thread";
  static constexpr const char* kSpawnConsumer = "spawn modhook consumer";
};
template <>
struct Names<MouseSpec> {
  static constexpr const char* kPrefix = "mousehook";
  static constexpr const char* kThread = "sorv-mousehook";
  static constexpr const char* kConsumer = "sorv-mousehook-";  // "sorv-mousehook-consume"
  static constexpr const char* kSpawnThread = "spawn mousehook thread";
  static constexpr const char* kSpawnConsumer = "spawn mousehook consumer";
};

std::vector<platform::PointerButton> held_buttons(const MouseBindings& bindings) {
  // Maps the bound buttons back to platform buttons for the hook's hold_buttons; a button bound
  // twice appears twice.
  std::vector<platform::PointerButton> buttons;
  for (const auto& binding : {bindings.primary, bindings.hands_free}) {
    if (!binding) continue;
    buttons.push_back(binding->button == MouseButton::Middle ? platform::PointerButton::Middle
                      : binding->button == MouseButton::X1   ? platform::PointerButton::X1
                                                             : platform::PointerButton::X2);
  }
  return buttons;
}

std::string mouse_slot_debug(const std::optional<MouseSlot>& slot) {
  if (!slot) return "None";
  return fmt::format("{}{}", mouse_button_debug_name(slot->button),
                     slot->press_only ? " press-only" : "");
}

}  // namespace

// What the hook thread, the consumer and the host share.
template <typename Spec>
struct HookHost<Spec>::Shared {
  // state_mutex guards state, taken by the hook callback for each input and by configure.
  // install_mutex guards status and install_error, with installed_cv signalling each change. The
  // hook thread holds this record through a shared_ptr, so it stays alive until that thread is
  // done.
  std::mutex state_mutex;
  State state;

  std::mutex install_mutex;
  std::condition_variable installed_cv;
  HookInstall status = HookInstall::Absent;
  std::optional<AppError> install_error;

  std::shared_ptr<HookChannel> channel = std::make_shared<HookChannel>();
  std::conditional_t<kIsKeyboard<Spec>, std::unique_ptr<platform::KeyboardHook>,
                     std::unique_ptr<platform::MouseHook>>
      hook;
};

template <typename Spec>
HookHost<Spec>::HookHost(std::shared_ptr<platform::InputHooks> hooks, HookTargets targets,
                         std::shared_ptr<BoundedWait> waits)
    : hooks_(std::move(hooks)),
      targets_(std::move(targets)),
      waits_(waits ? std::move(waits) : steady_bounded_wait()),
      shared_(std::make_shared<Shared>()) {}

template <typename Spec>
HookHost<Spec>::~HookHost() {
  // Joins both threads before the members they use are destroyed.
  remove();
}

template <typename Spec>
HookInstall HookHost<Spec>::status() const {
  std::lock_guard lock(shared_->install_mutex);
  return shared_->status;
}

template <typename Spec>
typename HookHost<Spec>::State HookHost<Spec>::state() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

template <typename Spec>
void HookHost<Spec>::configure(const Bindings& bindings) {
  {
    std::lock_guard lock(shared_->state_mutex);
    // Under the state lock, so no input is stepped against half-set bindings.
    if constexpr (kIsKeyboard<Spec>) {
      modhook_configure(shared_->state, bindings);
    } else {
      mousehook_configure(shared_->state, bindings);
    }
  }
  if constexpr (!kIsKeyboard<Spec>) {
    // A running mouse hook is told the new buttons to hold.
    if (shared_->hook) shared_->hook->hold_buttons(held_buttons(bindings));
  }
}

template <typename Spec>
Result<void> HookHost<Spec>::install(const Bindings& bindings, std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->install_mutex);
  const HookInstall now = shared_->status;
  // Absent or Failed starts over; Installing or Installed only takes the new bindings and then
  // waits for the same report.
  if (now == HookInstall::Absent || now == HookInstall::Failed) {
    lock.unlock();
    // The install lock is released first because joining the hook thread can wait on
    // report_installed, which takes that lock.
    stop_threads();  // the threads of a failed installation
    {
      std::lock_guard state_lock(shared_->state_mutex);
      shared_->state = State{};
      shared_->state.enabled = true;
    }
    configure(bindings);
    lock.lock();
    // Marked before any thread exists, so a second apply never starts a second hook.
    shared_->status = HookInstall::Installing;
    shared_->install_error.reset();
    lock.unlock();
    start_threads(shared_);
    lock.lock();
  } else {
    lock.unlock();
    configure(bindings);
    lock.lock();
  }
  // Waits until the hook reports or the limit passes. A remove meanwhile leaves Absent, which
  // falls to the not-in-time error like a hook still installing.
  waits_->wait(lock, shared_->installed_cv, wait,
               [&] { return shared_->status != HookInstall::Installing; });
  switch (shared_->status) {
    case HookInstall::Installed:
      return {};
    case HookInstall::Failed:
      return fail(shared_->install_error.value_or(AppError::other("hook failed")));
    default:
      return fail(AppError::other(fmt::format("{}: not installed in time", Names<Spec>::kPrefix)));
  }
}

template <typename Spec>
void HookHost<Spec>::start_threads(const std::shared_ptr<Shared>& shared) {
  // Closing the old channel lets its consumer drain and end; the new hook and consumer use a fresh
  // channel.
  shared->channel->close();  // ends the consumer of an earlier channel
  shared->channel = std::make_shared<HookChannel>();
  if constexpr (kIsKeyboard<Spec>) {
    shared->hook = hooks_->keyboard_hook();
  } else {
    shared->hook = hooks_->mouse_hook();
    // The buttons to hold come from the slots already configured, so they are held before the hook
    // starts running.
    std::lock_guard lock(shared->state_mutex);
    MouseBindings bindings;
    if (shared->state.primary) {
      bindings.primary = MouseBinding{shared->state.primary->button, false};
    }
    if (shared->state.hands_free) {
      bindings.hands_free = MouseBinding{shared->state.hands_free->button, false};
    }
    shared->hook->hold_buttons(held_buttons(bindings));
  }
  auto channel = shared->channel;
  hook_thread_ =
      spawn_thread([shared, channel] { run_hook(shared, channel); }, Names<Spec>::kSpawnThread);
  // The consumer works on its own copy of targets_, taken at this start.
  consumer_thread_ = spawn_thread([channel, targets = targets_] { consume(channel, targets); },
                                  Names<Spec>::kSpawnConsumer);
}

template <typename Spec>
void HookHost<Spec>::run_hook(const std::shared_ptr<Shared>& shared,
                              const std::shared_ptr<HookChannel>& channel) {
  set_thread_name(Names<Spec>::kThread);
  // Runs for each input inside the hook's run. The step is taken under the state lock and its
  // events are sent after the lock is released, so the consumer's work never blocks stepping.
  auto proc = [shared, channel](const auto& input) {
    HookStep step;
    {
      std::lock_guard lock(shared->state_mutex);
      if constexpr (kIsKeyboard<Spec>) {
        step = modhook_step(shared->state, input);
      } else {
        step = mousehook_step(shared->state, input);
      }
    }
    for (std::uint8_t i = 0; i < step.count; ++i) channel->send(step.events[i]);
    return step.swallow;
  };
  auto installed = [shared](Result<void> result) { report_installed(*shared, std::move(result)); };
  if constexpr (kIsKeyboard<Spec>) {
    // run blocks until the hook is stopped; the installed callback reports once it knows the
    // result.
    shared->hook->run(platform::KeyProc(proc), installed);
  } else {
    shared->hook->run(platform::ButtonProc(proc), installed);
  }
  spdlog::info("{}: thread exited", Names<Spec>::kPrefix);
}

template <typename Spec>
void HookHost<Spec>::report_installed(Shared& shared, Result<void> result) {
  // The bindings text is built before the install lock is taken, so the two locks are never held
  // together.
  std::string bindings;
  {
    std::lock_guard lock(shared.state_mutex);
    const auto& s = shared.state;
    if constexpr (kIsKeyboard<Spec>) {
      bindings =
          fmt::format("primary={} hands_free={} double_ctrl={}",
                      binding_debug(s.primary.chord, s.primary.trigger),
                      binding_debug(s.hands_free.chord, s.hands_free.trigger), s.double_ctrl);
    } else {
      bindings = fmt::format("primary={} hands_free={}", mouse_slot_debug(s.primary),
                             mouse_slot_debug(s.hands_free));
    }
  }
  std::lock_guard lock(shared.install_mutex);
  // A report arriving after remove (status Absent) is ignored.
  if (shared.status != HookInstall::Installing) return;  // removed meanwhile
  if (result) {
    shared.status = HookInstall::Installed;
    spdlog::info("{}: installed {}", Names<Spec>::kPrefix, bindings);
  } else {
    shared.status = HookInstall::Failed;
    shared.install_error = result.error();
    spdlog::error("{}: XInput hook failed: {}", Names<Spec>::kPrefix,
                  fmt_app_error(result.error()));
  }
  shared.installed_cv.notify_all();
}

template <typename Spec>
void HookHost<Spec>::consume(const std::shared_ptr<HookChannel>& channel,
                             const HookTargets& targets) {
  set_thread_name(Names<Spec>::kConsumer);
  // Ends once the channel is closed and drained.
  while (auto event = channel->receive()) {
    if (event->kind == kHookQuickMode) {
      if constexpr (kIsKeyboard<Spec>) {
        // The quick-mode event is acted on only by the keyboard host, and only when a rotate
        // target is set; a failed rotate is logged and the loop goes on.
        if (!targets.rotate_quick_mode) continue;
        if (auto rotated = targets.rotate_quick_mode(); !rotated) {
          spdlog::warn("quick mode rotate failed: {}", fmt_app_error(rotated.error()));
        }
      }
      continue;
    }
    if (targets.hotkey) {
      targets.hotkey(event->kind == kHookPrimary ? HotkeyKind::Primary : HotkeyKind::HandsFree,
                     event->pressed);
    }
  }
  spdlog::info("{} consumer ended", Names<Spec>::kPrefix);
}

template <typename Spec>
void HookHost<Spec>::stop_threads() {
  // Order matters: the hook stops so run returns, joining its thread ensures nothing more is sent,
  // and only then is the channel closed so the consumer drains what was queued and exits.
  if (shared_->hook) shared_->hook->stop();
  if (hook_thread_.joinable()) hook_thread_.join();
  shared_->channel->close();
  if (consumer_thread_.joinable()) consumer_thread_.join();
  shared_->hook.reset();
}

template <typename Spec>
void HookHost<Spec>::remove() {
  bool was_installed = false;
  {
    // Absent is set first and the waiters woken, so a waiting install returns and a late report is
    // ignored.
    std::lock_guard lock(shared_->install_mutex);
    was_installed = shared_->status == HookInstall::Installed;
    shared_->status = HookInstall::Absent;
    shared_->installed_cv.notify_all();
  }
  stop_threads();
  {
    std::lock_guard lock(shared_->state_mutex);
    // The reset state is disabled, so configure keeps no bindings until the next install.
    shared_->state = State{};  // disabled
  }
  if (was_installed) spdlog::info("{}: uninstalled", Names<Spec>::kPrefix);
}

// The template is defined in this file, so both hook kinds are instantiated here.
template class HookHost<KeyboardSpec>;
template class HookHost<MouseSpec>;

}  // namespace sorv_lib::desktop
