// The hotkey path. Without a display: one raw key event through the keyboard hook's state
// machine, and on through the handler to its decision (start or stop a take), in
// microseconds. Inside scripts/with-desktop.sh: the time from a key press sent to the X server
// to the take-start request, through the shortcut facility and through the keyboard hook
// (target: under 5 ms of our own time), side by side with the floor any X client has: a bare
// Xlib grab that wakes on its own XNextEvent. The ratio to that floor is the figure.
//
//   scripts/with-desktop.sh build/dev/bench/hotkeys_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/hooks.h"
#include "desktop/hotkeys.h"
#include "platform/memory/fake_clock.h"

// Last: Xlib's macros clash with the headers above.
#include "x_hotkeys.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
namespace vk = platform::vk;
using sorv_bench::KeySender;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A take that notes when it was asked to start.
class TimedTake final : public desktop::TakeControl {
 public:
  Result<void> start_dictation() override {
    mark(true);
    return {};
  }
  Result<void> stop_dictation() override {
    mark(false);
    return {};
  }
  void paste_last() override {}
  void emit_error(const std::string&) override {}

  bool recording() {
    std::lock_guard lock(mutex_);
    return recording_;
  }
  // Waits for the next start or stop; the instant it was asked.
  SteadyTime wait(bool start) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return recording_ == start && at_ != SteadyTime{}; });
    return std::exchange(at_, SteadyTime{});
  }

 private:
  void mark(bool start) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    recording_ = start;
    at_ = now;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool recording_ = false;
  SteadyTime at_{};
};

std::shared_ptr<desktop::HotkeyHandler> make_handler(std::shared_ptr<TimedTake> take,
                                                     std::shared_ptr<platform::Clock> clock,
                                                     Settings settings) {
  desktop::HandlerContext context;
  context.take = take;
  context.clock = std::move(clock);
  context.settings = [settings] { return settings; };
  context.recording = [take] { return take->recording(); };
  context.spawn = [](std::function<void()> task) { task(); };
  return std::make_shared<desktop::HotkeyHandler>(std::move(context));
}

// ---- without a display ----

void BM_HookStateMachine(benchmark::State& state) {
  desktop::KeyboardHookState hook;
  hook.enabled = true;
  desktop::KeyboardBindings bindings;
  bindings.primary = desktop::parse_chord("Ctrl+Space");
  bindings.hands_free = desktop::parse_chord("Ctrl+Shift");
  bindings.double_ctrl = true;
  desktop::modhook_configure(hook, bindings);
  const platform::KeyInput keys[] = {{vk::kLeftCtrl, true, false, {}},
                                     {vk::kSpace, true, false, {}},
                                     {vk::kSpace, false, false, {}},
                                     {vk::kLeftCtrl, false, false, {}}};
  platform::MonoTime now{1s};
  for (auto _ : state) {
    for (auto key : keys) {
      now += 30ms;
      key.at = now;
      auto step = desktop::modhook_step(hook, key);
      benchmark::DoNotOptimize(step);
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_HookStateMachine);

// A raw key event through the state machine and the handler to the take request.
void BM_HookEventToHandlerDecision(benchmark::State& state) {
  Settings settings = default_settings();
  auto take = std::make_shared<TimedTake>();
  auto clock = std::make_shared<platform::FakeClock>();
  auto handler = make_handler(take, clock, settings);
  desktop::KeyboardHookState hook;
  hook.enabled = true;
  desktop::KeyboardBindings bindings;
  bindings.primary = desktop::parse_chord("Ctrl+Space");
  desktop::modhook_configure(hook, bindings);
  desktop::modhook_step(hook, {vk::kLeftCtrl, true, false, {}});
  bool down = true;
  for (auto _ : state) {
    auto step = desktop::modhook_step(hook, {vk::kSpace, down, false, {}});
    for (int i = 0; i < step.count; ++i) {
      handler->on_hotkey_event(desktop::HotkeyKind::Primary, step.events[i].pressed, true);
    }
    down = !down;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookEventToHandlerDecision);

// ---- inside the desktop session ----

bool have_display() {
  return std::getenv("DISPLAY") != nullptr;
}

// One press of Ctrl+`key` per iteration; the time from sending the key to the take start.
void press_to_start(benchmark::State& state, const std::string& hotkey, KeySym key,
                    KeySym modifier) {
  if (!have_display()) {
    state.SkipWithError("needs a display: run inside scripts/with-desktop.sh");
    return;
  }
  const Settings settings = sorv_bench::primary_hotkey_only(hotkey);
  auto take = std::make_shared<TimedTake>();
  auto hotkeys = sorv_bench::apply_x11_hotkeys(
      make_handler(take, platform::make_system_clock(), settings), settings);
  if (!hotkeys) {
    state.SkipWithError(hotkeys.error().c_str());
    return;
  }
  KeySender sender;
  for (auto _ : state) {
    const auto sent = sender.press(modifier, key);
    const auto started = take->wait(true);
    state.SetIterationTime(std::chrono::duration<double>(started - sent).count());
    sender.key(key, false);
    sender.key(modifier, false);
    take->wait(false);
  }
}

void BM_PressToTakeStart_Facility(benchmark::State& state) {
  press_to_start(state, "Ctrl+Space", XK_space, XK_Control_L);
}
BENCHMARK(BM_PressToTakeStart_Facility)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

void BM_PressToTakeStart_KeyboardHook(benchmark::State& state) {
  // A modifier-only chord: the press is the second modifier going down.
  press_to_start(state, "Ctrl+Shift", XK_Shift_L, XK_Control_L);
}
BENCHMARK(BM_PressToTakeStart_KeyboardHook)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// The floor: a bare Xlib client with a grab of its own, woken by XNextEvent.
void BM_PressToWake_BareXlibGrab(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("needs a display: run inside scripts/with-desktop.sh");
    return;
  }
  Display* dpy = XOpenDisplay(nullptr);
  const KeyCode code = XKeysymToKeycode(dpy, XK_F12);
  XGrabKey(dpy, code, ControlMask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  std::mutex mutex;
  std::condition_variable cv;
  SteadyTime woke{};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == KeyPress) {
        std::lock_guard lock(mutex);
        woke = std::chrono::steady_clock::now();
        cv.notify_all();
      }
    }
  });
  KeySender sender;
  for (auto _ : state) {
    const auto sent = sender.press(XK_Control_L, XK_F12);
    SteadyTime at;
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 5s, [&] { return woke != SteadyTime{}; });
      at = std::exchange(woke, SteadyTime{});
    }
    state.SetIterationTime(std::chrono::duration<double>(at - sent).count());
    sender.key(XK_F12, false);
    sender.key(XK_Control_L, false);
    sender.sync();
  }
  stop.store(true);
  sender.key(XK_Control_L, true);  // wake the reader one last time
  sender.key(XK_F12, true);
  sender.key(XK_F12, false);
  sender.key(XK_Control_L, false);
  reader.join();
  XCloseDisplay(dpy);
}
BENCHMARK(BM_PressToWake_BareXlibGrab)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// The same press sent by the xdotool command, as the desktop tests do: process start included.
void BM_XdotoolPressToTakeStart(benchmark::State& state) {
  if (!have_display() || std::system("command -v xdotool >/dev/null") != 0) {
    state.SkipWithError("needs a display and xdotool");
    return;
  }
  const Settings settings = sorv_bench::primary_hotkey_only("Ctrl+Space");
  auto take = std::make_shared<TimedTake>();
  auto hotkeys = sorv_bench::apply_x11_hotkeys(
      make_handler(take, platform::make_system_clock(), settings), settings);
  if (!hotkeys) {
    state.SkipWithError(hotkeys.error().c_str());
    return;
  }
  for (auto _ : state) {
    const auto sent = std::chrono::steady_clock::now();
    if (std::system("xdotool keydown ctrl+space") != 0) {
      state.SkipWithError("xdotool failed");
      return;
    }
    const auto started = take->wait(true);
    state.SetIterationTime(std::chrono::duration<double>(started - sent).count());
    (void)std::system("xdotool keyup ctrl+space");
    take->wait(false);
  }
}
BENCHMARK(BM_XdotoolPressToTakeStart)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace
