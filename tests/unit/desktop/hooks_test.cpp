// The hook state machines as event sequences, and the hook hosts over the memory hooks:
// installation report, rebinding, removal and the consumer threads.
#include "desktop/hooks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "platform/memory/memory_input_hooks.h"
#include "support/log_capture.h"
#include "support/manual_waits.h"

namespace sorv_lib::desktop {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;

// Short names for the codes used in the sequences. KeyA is the character code of 'A', used as an
// ordinary non-modifier key.
constexpr vk::Code LCtrl = vk::kLeftCtrl;
constexpr vk::Code RCtrl = vk::kRightCtrl;
constexpr vk::Code Shift = vk::kLeftShift;
constexpr vk::Code Alt = vk::kLeftAlt;
constexpr vk::Code Space = vk::kSpace;
constexpr vk::Code KeyA = 'A';

// One key event `after` the previous one; `injected` marks the program's own input.
struct Key {
  // Delay from the previous event. The test adds it to a running clock, so every timing limit is
  // measured between events in a case.
  std::chrono::milliseconds after;
  vk::Code key;
  bool down;
  // Defaults to false, so most events list only three fields. The last case sets it to mark the
  // program's own keys.
  bool injected = false;
};

// Expected events as {pressed, hook slot}. Quick mode has only a press form, and no case expects a
// release for it.
const HookEvent PrimaryPress{true, kHookPrimary};
const HookEvent PrimaryRelease{false, kHookPrimary};
const HookEvent HandsFreePress{true, kHookHandsFree};
const HookEvent HandsFreeRelease{false, kHookHandsFree};
const HookEvent Quick{true, kHookQuickMode};

struct KeyCase {
  const char* name;
  KeyboardBindings bindings;
  std::vector<Key> keys;
  std::vector<HookEvent> events;
  std::vector<int> swallowed;  // indices of the swallowed key events
};

// The parse result is dereferenced without a check, so every text passed here must be a chord that
// parses.
Chord chord(const char* text) {
  return *parse_chord(text);
}

// Each case feeds its keys through one fresh, enabled state. It collects every event that fires
// and the index of each swallowed key. Worked limits from the table: a tap chord fires when
// released at 200 ms or exactly 400 ms but not at 500 ms. A Ctrl tap held 301 ms does not count.
// With the first release at 50 ms and the second at 551 ms, the 501 ms gap is too long.
TEST(ModhookStepTest, Sequences) {
  KeyboardBindings hands_free_tap;
  hands_free_tap.hands_free = chord("Ctrl+Shift");
  KeyboardBindings primary_hold_mods;
  primary_hold_mods.primary = chord("Ctrl+Shift");
  KeyboardBindings primary_space;
  primary_space.primary = chord("Ctrl+Space");
  // A copy of the Ctrl+Space binding with primary_tap set, which is toggle mode: the cases expect
  // a press and never a release.
  KeyboardBindings primary_space_tap = primary_space;
  primary_space_tap.primary_tap = true;
  KeyboardBindings primary_tap_mods = primary_hold_mods;
  primary_tap_mods.primary_tap = true;
  KeyboardBindings double_ctrl;
  // Double Ctrl on its own, with no primary or hands-free chord.
  double_ctrl.double_ctrl = true;

  // In the keyed hold case, Space down, its two repeats and Space up are swallowed, but the Ctrl
  // events are not. Only the first Space down fires. In the last keyed case, the injected Ctrl
  // down is not recorded, so the user's own Space finds no Ctrl held and passes.
  const KeyCase cases[] = {
      {"tap chord released within 400 ms fires once",
       hands_free_tap,
       {{0ms, LCtrl, true}, {10ms, Shift, true}, {200ms, Shift, false}, {10ms, LCtrl, false}},
       {HandsFreePress},
       {}},
      {"tap chord held 500 ms fires nothing",
       hands_free_tap,
       {{0ms, LCtrl, true}, {10ms, Shift, true}, {500ms, Shift, false}, {10ms, LCtrl, false}},
       {},
       {}},
      {"tap chord released at exactly 400 ms fires",
       hands_free_tap,
       {{0ms, LCtrl, true}, {0ms, Shift, true}, {400ms, LCtrl, false}},
       {HandsFreePress},
       {}},
      {"tap chord with a letter typed in between fires nothing",
       hands_free_tap,
       {{0ms, LCtrl, true},
        {10ms, Shift, true},
        {20ms, KeyA, true},
        {20ms, KeyA, false},
        {20ms, Shift, false}},
       {},
       {}},
      {"tap chord joined by a third modifier fires nothing",
       hands_free_tap,
       {{0ms, LCtrl, true},
        {10ms, Shift, true},
        {20ms, Alt, true},
        {20ms, Alt, false},
        {20ms, Shift, false}},
       {},
       {}},
      {"held modifier chord: press on the second modifier, release on either",
       primary_hold_mods,
       {{0ms, LCtrl, true}, {10ms, Shift, true}, {2s, LCtrl, false}, {10ms, Shift, false}},
       {PrimaryPress, PrimaryRelease},
       {}},
      {"held modifier chord: another key releases it",
       primary_hold_mods,
       {{0ms, Shift, true},
        {10ms, RCtrl, true},
        {1s, KeyA, true},
        {10ms, KeyA, false},
        {10ms, RCtrl, false}},
       {PrimaryPress, PrimaryRelease},
       {}},
      {"modifier-only tap chord in toggle mode fires a press and no release",
       primary_tap_mods,
       {{0ms, LCtrl, true}, {10ms, Shift, true}, {100ms, Shift, false}, {10ms, LCtrl, false}},
       {PrimaryPress},
       {}},
      {"keyed hold chord: swallowed, repeats silent, release swallowed",
       primary_space,
       {{0ms, LCtrl, true},
        {10ms, Space, true},
        {500ms, Space, true},
        {30ms, Space, true},
        {1s, Space, false},
        {10ms, LCtrl, false}},
       {PrimaryPress, PrimaryRelease},
       {1, 2, 3, 4}},
      {"keyed hold chord with an extra modifier is neither fired nor swallowed",
       primary_space,
       {{0ms, Alt, true}, {0ms, LCtrl, true}, {10ms, Space, true}, {10ms, Space, false}},
       {},
       {}},
      {"keyed hold chord: letting Ctrl go first releases, the key-up is still swallowed",
       primary_space,
       {{0ms, LCtrl, true}, {10ms, Space, true}, {1s, LCtrl, false}, {10ms, Space, false}},
       {PrimaryPress, PrimaryRelease},
       {1, 3}},
      {"keyed tap chord (toggle mode) fires a press and no release",
       primary_space_tap,
       {{0ms, LCtrl, true}, {10ms, Space, true}, {100ms, Space, false}, {10ms, LCtrl, false}},
       {PrimaryPress},
       {1, 2}},
      {"Space without Ctrl passes",
       primary_space,
       {{0ms, Space, true}, {10ms, Space, false}},
       {},
       {}},
      {"double Ctrl within the limits fires the quick event",
       double_ctrl,
       {{0ms, LCtrl, true}, {100ms, LCtrl, false}, {200ms, RCtrl, true}, {100ms, RCtrl, false}},
       {Quick},
       {}},
      {"a third quick tap alone fires nothing more",
       double_ctrl,
       {{0ms, LCtrl, true},
        {50ms, LCtrl, false},
        {50ms, LCtrl, true},
        {50ms, LCtrl, false},
        {50ms, LCtrl, true},
        {50ms, LCtrl, false}},
       {Quick},
       {}},
      {"four quick taps fire twice",
       double_ctrl,
       {{0ms, LCtrl, true},
        {50ms, LCtrl, false},
        {50ms, LCtrl, true},
        {50ms, LCtrl, false},
        {50ms, LCtrl, true},
        {50ms, LCtrl, false},
        {50ms, LCtrl, true},
        {50ms, LCtrl, false}},
       {Quick, Quick},
       {}},
      {"a Ctrl tap held over 300 ms does not count",
       double_ctrl,
       {{0ms, LCtrl, true}, {301ms, LCtrl, false}, {50ms, LCtrl, true}, {50ms, LCtrl, false}},
       {},
       {}},
      {"second tap released more than 500 ms after the first does not count",
       double_ctrl,
       {{0ms, LCtrl, true}, {50ms, LCtrl, false}, {400ms, LCtrl, true}, {101ms, LCtrl, false}},
       {},
       {}},
      {"Ctrl tapped while Shift is held does not count",
       double_ctrl,
       {{0ms, Shift, true},
        {10ms, LCtrl, true},
        {50ms, LCtrl, false},
        {50ms, LCtrl, true},
        {50ms, LCtrl, false}},
       {},
       {}},
      {"a letter between the taps does not count",
       double_ctrl,
       {{0ms, LCtrl, true},
        {50ms, LCtrl, false},
        {10ms, KeyA, true},
        {10ms, KeyA, false},
        {10ms, LCtrl, true},
        {50ms, LCtrl, false}},
       {},
       {}},
      {"the program's own keys never fire nor change the modifier record",
       primary_space,
       {{0ms, LCtrl, true, true},
        {10ms, Space, true, true},
        {10ms, Space, false, true},
        {0ms, Space, true},
        {0ms, Space, false},
        {10ms, LCtrl, false, true}},
       {},
       {}},
      {"double Ctrl off: nothing",
       KeyboardBindings{},
       {{0ms, LCtrl, true}, {50ms, LCtrl, false}, {50ms, LCtrl, true}, {50ms, LCtrl, false}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Labels any failed expectation with the case name, since all cases share the two checks at
    // the end.
    SCOPED_TRACE(c.name);
    KeyboardHookState state;
    state.enabled = true;
    modhook_configure(state, c.bindings);
    // The clock starts at 100 s and only moves forward by each key's delay.
    platform::MonoTime now{std::chrono::seconds(100)};
    std::vector<HookEvent> events;
    std::vector<int> swallowed;
    for (int i = 0; i < static_cast<int>(c.keys.size()); ++i) {
      const auto& key = c.keys[i];
      now += key.after;
      // A step returns a swallow flag and a small array of events. Only the first `count` entries
      // are read.
      auto step = modhook_step(state, {key.key, key.down, key.injected, now});
      if (step.swallow) swallowed.push_back(i);
      for (int e = 0; e < step.count; ++e) events.push_back(step.events[e]);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(swallowed, c.swallowed);
  }
}

// Configuring a disabled state changes nothing. Rebinding an enabled state keeps the modifiers it
// has already seen. Empty bindings let every key pass.
TEST(ModhookStepTest, DisabledStatePassesEverythingAndConfigureKeepsTheModifiers) {
  KeyboardHookState state;
  KeyboardBindings bindings;
  bindings.primary = chord("Ctrl+Space");
  modhook_configure(state, bindings);  // disabled: left alone
  EXPECT_FALSE(state.primary.chord);
  // Times are left at their default here, since no step in this test measures a gap.
  auto step = modhook_step(state, {Space, true, false, {}});
  EXPECT_FALSE(step.swallow);
  EXPECT_EQ(step.count, 0);

  state.enabled = true;
  modhook_step(state, {LCtrl, true, false, {}});
  // Ctrl was pressed before this rebind, and the record of it survives. That is why the Space
  // below fires at once without a new Ctrl down.
  modhook_configure(state, bindings);  // rebinding keeps Ctrl held
  EXPECT_TRUE(state.mods.ctrl);
  step = modhook_step(state, {Space, true, false, {}});
  EXPECT_TRUE(step.swallow);
  ASSERT_EQ(step.count, 1);
  EXPECT_EQ(step.events[0], PrimaryPress);

  // Paused: no bindings, no gesture; every key passes.
  modhook_configure(state, KeyboardBindings{});
  // This Space up ends the press fired just before. With no bindings left, it is neither swallowed
  // nor reported as a release.
  step = modhook_step(state, {Space, false, false, {}});
  EXPECT_FALSE(step.swallow);
  EXPECT_EQ(step.count, 0);
}

// A mouse event carries no delay, because no mouse binding depends on timing. The steps below pass
// a default time.
struct Button {
  platform::PointerButton button;
  bool down;
  bool injected = false;
};

TEST(MousehookStepTest, Sequences) {
  using platform::PointerButton;
  struct Case {
    const char* name;
    MouseBindings bindings;
    std::vector<Button> buttons;
    std::vector<HookEvent> events;
    std::vector<int> swallowed;
  };
  MouseBindings forward_toggle;
  // The second field set to true is toggle mode. The cases show such a binding sending only a
  // press, with its release swallowed and silent.
  forward_toggle.primary = MouseBinding{MouseButton::X2, true};
  MouseBindings middle_hold_back_free;
  middle_hold_back_free.primary = MouseBinding{MouseButton::Middle, false};
  middle_hold_back_free.hands_free = MouseBinding{MouseButton::X1, true};
  // In the hold case, the repeated Middle down is swallowed without a second press event. A
  // release whose press was never seen passes, and so do injected clicks.
  const Case cases[] = {
      {"toggle-mode Mouse5: press swallowed and sent, release swallowed and silent",
       forward_toggle,
       {{PointerButton::X2, true}, {PointerButton::X2, false}},
       {PrimaryPress},
       {0, 1}},
      {"other buttons pass",
       forward_toggle,
       {{PointerButton::X1, true}, {PointerButton::X1, false}, {PointerButton::Middle, true}},
       {},
       {}},
      {"hold binding sends press and release; hands-free only presses",
       middle_hold_back_free,
       {{PointerButton::Middle, true},
        {PointerButton::Middle, true},
        {PointerButton::Middle, false},
        {PointerButton::X1, true},
        {PointerButton::X1, false}},
       {PrimaryPress, PrimaryRelease, HandsFreePress},
       {0, 1, 2, 3, 4}},
      {"a release never pressed passes",
       middle_hold_back_free,
       {{PointerButton::Middle, false}},
       {},
       {}},
      {"injected clicks pass untouched",
       middle_hold_back_free,
       {{PointerButton::Middle, true, true}, {PointerButton::Middle, false, true}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MouseHookState state;
    state.enabled = true;
    // Configure runs after `enabled` is set. The disabled test shows that configuring a disabled
    // state leaves its bindings unset.
    mousehook_configure(state, c.bindings);
    std::vector<HookEvent> events;
    std::vector<int> swallowed;
    for (int i = 0; i < static_cast<int>(c.buttons.size()); ++i) {
      const auto& b = c.buttons[i];
      auto step = mousehook_step(state, {b.button, b.down, b.injected, {}});
      if (step.swallow) swallowed.push_back(i);
      for (int e = 0; e < step.count; ++e) events.push_back(step.events[e]);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(swallowed, c.swallowed);
  }
}

// ---- hosts over the memory hooks ----

// The installation wait's bound: it runs out only when a test expires it.
constexpr std::chrono::milliseconds kInstallWait = 2s;

// What the consumers delivered, waited for without timing assumptions.
class Delivered {
 public:
  // The hotkey target records "<kind name> down" or "up". The quick-mode target records "rotate"
  // and returns an error when fail_rotate is set. Both run on the host's consumer thread, which is
  // why add takes the lock.
  HookTargets targets() {
    return HookTargets{
        [this](HotkeyKind kind, bool pressed) {
          add(std::string(hotkey_kind_debug_name(kind)) + (pressed ? " down" : " up"));
        },
        [this]() -> Result<void> {
          add("rotate");
          // Only this error path lets the test check that a failed rotate is logged and the
          // consumer keeps going.
          if (fail_rotate) return fail(AppError::other("disk full"));
          return {};
        }};
  }
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Returns a copy of everything recorded so far. It returns once `count` items have arrived or 10
  // s pass, so a missing item fails the comparison instead of hanging the test.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return items_.size() >= count; });
    return items_;
  }
  // Set before the host is installed, so the consumer only reads it.
  bool fail_rotate = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// Builds a key event from the user, with a default time.
platform::KeyInput key(vk::Code code, bool down) {
  return {code, down, false, {}};
}

TEST(HookHostTest, KeyboardHookInstallsDeliversRebindsAndEnds) {
  sorv_test::LogCapture log;
  auto hooks = std::make_shared<platform::MemoryInputHooks>();
  auto waits = std::make_shared<sorv_test::ManualWaits>();
  Delivered delivered;
  KeyboardBindings bindings;
  bindings.primary = chord("Ctrl+Space");
  bindings.double_ctrl = true;
  {
    // The host lives in this block, so its destructor runs before the log is read below.
    KeyboardHookHost host(hooks, delivered.targets(), waits);
    ASSERT_TRUE(host.install(bindings, kInstallWait));
    EXPECT_EQ(host.status(), HookInstall::Installed);
    EXPECT_EQ(hooks->live_keyboard_hooks(), 1);

    // send reports whether the hook swallowed the key. Ctrl passes both ways, while Space under
    // Ctrl is swallowed on press and release.
    EXPECT_EQ(hooks->send(key(LCtrl, true)), false);
    EXPECT_EQ(hooks->send(key(Space, true)), true);
    EXPECT_EQ(hooks->send(key(Space, false)), true);
    EXPECT_EQ(hooks->send(key(LCtrl, false)), false);
    // Double Ctrl.
    hooks->send(key(LCtrl, true));
    hooks->send(key(LCtrl, false));
    hooks->send(key(LCtrl, true));
    hooks->send(key(LCtrl, false));
    // The double Ctrl reaches the quick-mode target as "rotate". The order matches the order of
    // the sends.
    EXPECT_EQ(delivered.wait_for(3),
              (std::vector<std::string>{"Primary down", "Primary up", "rotate"}));

    // A second install rebinds the running hook: no second hook.
    bindings.primary.reset();
    bindings.hands_free = chord("Ctrl+Shift");
    // This second install rebinds the hook that is already running. No second hook is made, and
    // Space without a primary binding now passes.
    ASSERT_TRUE(host.install(bindings, kInstallWait));
    EXPECT_EQ(hooks->keyboard_hooks_made(), 1);
    EXPECT_EQ(hooks->send(key(Space, true)), false);

    host.remove();
    EXPECT_EQ(host.status(), HookInstall::Absent);
    // Removal ended the hook thread: nothing runs to take keys any more.
    EXPECT_EQ(hooks->live_keyboard_hooks(), 0);
    // With no live hook, send has no result at all. That differs from false, which means a hook
    // saw the key and let it pass.
    EXPECT_FALSE(hooks->send(key(Space, true)).has_value());
  }
  // By now the host has been destroyed, so the uninstall, thread-exit and consumer-end lines have
  // all been logged.
  auto lines = log.lines();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(
      has("info modhook: installed primary=Ctrl+Space Hold hands_free=None double_ctrl=true"));
  EXPECT_TRUE(has("info modhook: uninstalled"));
  EXPECT_TRUE(has("info modhook: thread exited"));
  EXPECT_TRUE(has("info modhook consumer ended"));
}

TEST(HookHostTest, QuickModeFailureIsLoggedAndTheConsumerGoesOn) {
  sorv_test::LogCapture log;
  auto hooks = std::make_shared<platform::MemoryInputHooks>();
  auto waits = std::make_shared<sorv_test::ManualWaits>();
  Delivered delivered;
  delivered.fail_rotate = true;
  KeyboardBindings bindings;
  bindings.double_ctrl = true;
  bindings.primary = chord("Ctrl+Shift");
  KeyboardHookHost host(hooks, delivered.targets(), waits);
  ASSERT_TRUE(host.install(bindings, kInstallWait));
  // Two quick Ctrl taps fire quick mode, and its rotate fails. Ctrl with Shift then fires the held
  // primary chord on the second modifier. This shows the consumer still runs after the failure.
  for (int i = 0; i < 2; ++i) {
    hooks->send(key(LCtrl, true));
    hooks->send(key(LCtrl, false));
  }
  hooks->send(key(LCtrl, true));
  hooks->send(key(Shift, true));
  EXPECT_EQ(delivered.wait_for(2), (std::vector<std::string>{"rotate", "Primary down"}));
  host.remove();
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning quick mode rotate failed: disk full"),
            lines.end());
}

TEST(HookHostTest, InstallFailureAndLateReportAreBoundedAndNeverDoubleTheHook) {
  auto hooks = std::make_shared<platform::MemoryInputHooks>();
  auto waits = std::make_shared<sorv_test::ManualWaits>();
  Delivered delivered;
  KeyboardBindings bindings;
  bindings.hands_free = chord("Ctrl+Shift");
  KeyboardHookHost host(hooks, delivered.targets(), waits);

  // The platform's install error is passed through unchanged as the install's error, and the
  // status becomes Failed.
  hooks->set_install_error("the X server has no XInput extension");
  auto failed = host.install(bindings, kInstallWait);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt_app_error(failed.error()), "the X server has no XInput extension");
  EXPECT_EQ(host.status(), HookInstall::Failed);

  // A hook that does not report in time: the apply goes on once its bound runs out.
  hooks->set_install_error(std::nullopt);
  hooks->hold_install_reports(true);
  // The install blocks in its wait, so it runs on another thread. wait_for_waiters confirms it is
  // waiting before the test expires that wait by hand.
  auto late = std::async(std::launch::async, [&] { return host.install(bindings, kInstallWait); });
  ASSERT_TRUE(waits->wait_for_waiters(kInstallWait));
  EXPECT_EQ(waits->expire(kInstallWait), 1u);
  auto late_result = late.get();
  ASSERT_FALSE(late_result);
  EXPECT_EQ(fmt_app_error(late_result.error()), "modhook: not installed in time");
  // The hook made for the late install is still alive and waiting for its report, so the status
  // stays Installing rather than Failed.
  EXPECT_EQ(host.status(), HookInstall::Installing);
  // A second apply does not start a second hook while the first is still installing.
  waits->expire_at_once(true);
  // With waits expiring at once, this apply fails at once. It still makes no new hook while one is
  // installing.
  EXPECT_FALSE(host.install(bindings, kInstallWait));
  waits->expire_at_once(false);
  EXPECT_EQ(hooks->keyboard_hooks_made(), 2);  // the failed one and this one
  hooks->hold_install_reports(false);
  // Once reports are let through, the next apply succeeds on the hook that was already installing.
  // Two hooks were made in total, and one is live.
  EXPECT_TRUE(host.install(bindings, kInstallWait));
  EXPECT_EQ(hooks->keyboard_hooks_made(), 2);
  EXPECT_EQ(hooks->live_keyboard_hooks(), 1);

  // Removal while a report is still held ends the thread too.
  host.remove();
  // This install leaves a hook whose report is still held. The removal below must end that hook's
  // thread as well.
  hooks->hold_install_reports(true);
  waits->expire_at_once(true);
  EXPECT_FALSE(host.install(bindings, kInstallWait));
  host.remove();
  EXPECT_EQ(host.status(), HookInstall::Absent);
  EXPECT_EQ(hooks->live_keyboard_hooks(), 0);
}

// A removal that comes while an apply still waits for the report ends that wait at once.
TEST(HookHostTest, RemovalEndsAWaitForTheReport) {
  auto hooks = std::make_shared<platform::MemoryInputHooks>();
  auto waits = std::make_shared<sorv_test::ManualWaits>();
  Delivered delivered;
  KeyboardBindings bindings;
  bindings.primary = chord("Ctrl+Shift");
  KeyboardHookHost host(hooks, delivered.targets(), waits);
  // Held reports keep the install below waiting, so the removal has to end that wait.
  hooks->hold_install_reports(true);
  auto pending =
      std::async(std::launch::async, [&] { return host.install(bindings, kInstallWait); });
  ASSERT_TRUE(waits->wait_for_waiters(kInstallWait));
  host.remove();
  // The pending install fails rather than waiting for an expiry that the test never triggers.
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(host.status(), HookInstall::Absent);
  EXPECT_EQ(hooks->live_keyboard_hooks(), 0);
}

TEST(HookHostTest, MouseHookHoldsItsButtonsAndForwardsPresses) {
  auto hooks = std::make_shared<platform::MemoryInputHooks>();
  auto waits = std::make_shared<sorv_test::ManualWaits>();
  Delivered delivered;
  MouseBindings bindings;
  bindings.primary = MouseBinding{MouseButton::X1, false};
  bindings.hands_free = MouseBinding{MouseButton::Middle, true};
  MouseHookHost host(hooks, delivered.targets(), waits);
  ASSERT_TRUE(host.install(bindings, kInstallWait));
  // The host holds the bound buttons in primary, then hands-free order.
  EXPECT_EQ(hooks->held_buttons(),
            (std::vector<platform::PointerButton>{platform::PointerButton::X1,
                                                  platform::PointerButton::Middle}));
  // X1 is a hold binding, so both its press and release are swallowed and delivered. Middle is a
  // toggle binding and delivers only a press.
  EXPECT_EQ(hooks->send(platform::ButtonInput{platform::PointerButton::X1, true, false, {}}), true);
  EXPECT_EQ(hooks->send(platform::ButtonInput{platform::PointerButton::X1, false, false, {}}),
            true);
  EXPECT_EQ(hooks->send(platform::ButtonInput{platform::PointerButton::Middle, true, false, {}}),
            true);
  EXPECT_EQ(delivered.wait_for(3),
            (std::vector<std::string>{"Primary down", "Primary up", "HandsFree down"}));
  // Reconfiguring to empty bindings releases the held buttons. X1 then reaches the hook but is no
  // longer swallowed.
  host.configure(MouseBindings{});  // paused
  EXPECT_TRUE(hooks->held_buttons().empty());
  EXPECT_EQ(hooks->send(platform::ButtonInput{platform::PointerButton::X1, true, false, {}}),
            false);
}

}  // namespace
}  // namespace sorv_lib::desktop
