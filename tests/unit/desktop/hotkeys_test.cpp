// Registration and control over the memory facility and hooks, with the real handler and a
// recording take: which mechanism serves each binding, the fallbacks and their reports, the
// status flags, pause and resume.
#include "desktop/hotkeys.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/memory/fake_clock.h"
#include "platform/memory/memory_global_shortcuts.h"
#include "platform/memory/memory_input_hooks.h"
#include "support/log_capture.h"
#include "support/manual_waits.h"
#include "support/recording_take.h"

namespace sorv_lib::desktop {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;

// Exercises Hotkeys, which turns the configured hotkey texts into bindings on the in-memory
// shortcut facility or on keyboard and mouse hooks, all feeding the real HotkeyHandler. One
// Settings value, guarded by mutex_, is shared by the handler, the Hotkeys instance and the test.
// The doubles for the facility, hooks, take, clock and waits let a test mark combinations as
// taken, inject key and button events, and hold back hook install reports. ManualWaits lets a test
// decide when an install wait or a control wait runs out, instead of real time passing. make
// builds a new Hotkeys over whatever shortcuts_ and hooks_ hold at the time of the call, so any
// replacement must come first.
struct Sent {
  std::string event;
  nlohmann::ordered_json properties;
};

// Dereferences the parse result unchecked, so the text must be one parse_facility_shortcut
// accepts.
platform::Shortcut shortcut(const char* text) {
  return *platform::parse_facility_shortcut(text);
}
platform::KeyInput key(vk::Code code, bool down) {
  return {code, down, false, {}};
}

// The bounds of the two waits: they run out only when a test expires them.
constexpr std::chrono::milliseconds kInstallWait = 2s;
// The two bounds have distinct values, and ManualWaits::expire is called with one of them to end
// only the waits with that bound; kInstallWait bounds the wait for a hook's install report and
// kControlWait bounds pause and resume waiting on a running apply.
constexpr std::chrono::milliseconds kControlWait = 5s;

class HotkeysTest : public ::testing::Test {
 protected:
  // Double-Ctrl quick mode is switched off because, when on, it needs the keyboard hook, as the
  // double_ctrl rows show.
  HotkeysTest() {
    HandlerContext handler;
    handler.take = take_;
    handler.clock = clock_;
    handler.settings = [this] { return current(); };
    handler.recording = [this] { return take_->recording(); };
    handler.spawn = [](std::function<void()> task) { task(); };
    handler.latch = &latch_;
    handler_ = std::make_shared<HotkeyHandler>(std::move(handler));
    settings_.quick_mode_double_ctrl = false;
  }

  std::unique_ptr<Hotkeys> make() {
    HotkeysContext context;
    context.shortcuts = shortcuts_;
    context.hooks = hooks_;
    context.handler = handler_;
    context.settings = [this] { return current(); };
    context.telemetry = [this](const std::string& event, nlohmann::ordered_json properties) {
      std::lock_guard lock(mutex_);
      sent_.push_back({event, std::move(properties)});
    };
    context.rotate_quick_mode = [this]() -> Result<void> {
      take_->paste_last();  // counted as a call: the gesture arrived
      return {};
    };
    context.hook_install_wait = kInstallWait;
    context.control_wait = kControlWait;
    context.waits = waits_;
    return std::make_unique<Hotkeys>(std::move(context));
  }

  // Returns a copy taken under the lock, so a reader on another thread never sees a change from
  // set halfway done.
  Settings current() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mutex_);
    change(settings_);
  }
  // Copies of the matching calls, in the order they were sent.
  std::vector<Sent> sent(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.event == event) out.push_back(s);
    }
    return out;
  }
  // Matches whole log lines exactly, level prefix included.
  static bool has_line(const sorv_test::LogCapture& log, const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::mutex mutex_;
  Settings settings_ = default_settings();
  std::vector<Sent> sent_;
  std::shared_ptr<platform::MemoryGlobalShortcuts> shortcuts_ =
      std::make_shared<platform::MemoryGlobalShortcuts>();
  std::shared_ptr<platform::MemoryInputHooks> hooks_ =
      std::make_shared<platform::MemoryInputHooks>();
  std::shared_ptr<sorv_test::RecordingTake> take_ = std::make_shared<sorv_test::RecordingTake>();
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<sorv_test::ManualWaits> waits_ = std::make_shared<sorv_test::ManualWaits>();
  LatchState latch_;
  std::shared_ptr<HotkeyHandler> handler_;
};

// Members omitted from a designated initializer are value-initialized: no optional texts, nothing
// taken, applied false, an empty status, nothing bound and zero hooks. Each row therefore states
// only what differs.
struct ApplyCase {
  const char* name;
  std::string hotkey;
  std::optional<std::string> hands_free;
  std::optional<std::string> paste_last;
  bool double_ctrl;
  std::vector<const char*> taken;  // held by another program
  bool applied;
  HotkeyStatus status;
  std::vector<platform::Shortcut> bound;
  int keyboard_hooks;
  int mouse_hooks;
};

TEST_F(HotkeysTest, ApplyChoosesTheMechanismPerBinding) {
  // A key chord goes to the facility. A modifier-only chord goes to the keyboard hook, and a mouse
  // button to the mouse hook, which one hook serves for two mouse bindings. When the primary or
  // hands-free chord is taken and has a modifier, it falls back to the keyboard hook. A taken bare
  // key fails the apply, and a taken paste-last stays unbound. Only a primary held by the facility
  // gets primary_tap_latch. An optional text that is empty, fails to parse, or equals the primary
  // as text or as parsed shortcut leaves its flag false without failing the apply.
  const ApplyCase cases[] = {
      {.name = "defaults: facility primary and paste-last, hooked hands-free",
       .hotkey = "Ctrl+Space",
       .hands_free = "Ctrl+Shift",
       .paste_last = "Shift+Alt+Z",
       .applied = true,
       .status =
           {.primary = true, .hands_free = true, .paste_last = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space"), shortcut("Alt+Shift+Z")},
       .keyboard_hooks = 1},
      {.name = "modifier-only primary: keyboard hook, no tap latch",
       .hotkey = "Ctrl+Shift",
       .applied = true,
       .status = {.primary = true},
       .keyboard_hooks = 1},
      {.name = "mouse primary: mouse hook only",
       .hotkey = "MOUSE4",
       .applied = true,
       .status = {.primary = true},
       .mouse_hooks = 1},
      {.name = "mouse primary with double Ctrl: both hooks",
       .hotkey = "Mouse4",
       .hands_free = "Mouse5",
       .double_ctrl = true,
       .applied = true,
       .status = {.primary = true, .hands_free = true},
       .keyboard_hooks = 1,
       .mouse_hooks = 1},
      {.name = "hands-free equal to the primary text: skipped",
       .hotkey = "Ctrl+Space",
       .hands_free = "Ctrl+Space",
       .applied = true,
       .status = {.primary = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")}},
      {.name = "hands-free the same shortcut as the primary: collision",
       .hotkey = "Ctrl+Space",
       .hands_free = "ctrl+space",
       .applied = true,
       .status = {.primary = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")}},
      {.name = "primary taken: the keyboard hook serves it",
       .hotkey = "Ctrl+Space",
       .taken = {"Ctrl+Space"},
       .applied = true,
       .status = {.primary = true},
       .keyboard_hooks = 1},
      {.name = "bare F9 taken: no fallback, the apply fails", .hotkey = "F9", .taken = {"F9"}},
      {.name = "paste-last taken: reported, the apply succeeds",
       .hotkey = "Ctrl+Space",
       .paste_last = "Shift+Alt+Z",
       .taken = {"Alt+Shift+Z"},
       .applied = true,
       .status = {.primary = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")}},
      {.name = "paste-last the same as the primary: collision",
       .hotkey = "Ctrl+Space",
       .paste_last = "Control+Space",
       .applied = true,
       .status = {.primary = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")}},
      {.name = "hands-free taken with a modifier: hooked",
       .hotkey = "Ctrl+Space",
       .hands_free = "Ctrl+Alt+H",
       .taken = {"Ctrl+Alt+H"},
       .applied = true,
       .status = {.primary = true, .hands_free = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")},
       .keyboard_hooks = 1},
      {.name = "hands-free unparsable: warned, no binding",
       .hotkey = "Ctrl+Space",
       .hands_free = "Ctrl+Bogus",
       .applied = true,
       .status = {.primary = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")}},
      {.name = "empty optional texts bind nothing",
       .hotkey = "Ctrl+Space",
       .hands_free = "",
       .paste_last = "",
       .applied = true,
       .status = {.primary = true, .primary_tap_latch = true},
       .bound = {shortcut("Ctrl+Space")}},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh doubles per row, made before make() so the new Hotkeys uses them; each row overwrites
    // all four settings, so an omitted optional text means no binding.
    shortcuts_ = std::make_shared<platform::MemoryGlobalShortcuts>();
    hooks_ = std::make_shared<platform::MemoryInputHooks>();
    // A taken combination is refused by the facility as registered by another program.
    for (auto* text : c.taken) shortcuts_->take(shortcut(text));
    set([&](Settings& s) {
      s.hotkey = c.hotkey;
      s.hands_free_hotkey = c.hands_free;
      s.paste_last_hotkey = c.paste_last;
      s.quick_mode_double_ctrl = c.double_ctrl;
    });
    auto hotkeys = make();
    auto applied = hotkeys->apply_hotkeys();
    EXPECT_EQ(applied.has_value(), c.applied);
    EXPECT_EQ(hotkeys->hotkey_status_flags(), c.status);
    EXPECT_EQ(shortcuts_->bound(), c.bound);
    EXPECT_EQ(hooks_->live_keyboard_hooks(), c.keyboard_hooks);
    EXPECT_EQ(hooks_->live_mouse_hooks(), c.mouse_hooks);
  }
}

// With the defaults, and both the primary and paste-last combinations taken, the primary falls
// back to the keyboard hook and reports hook_fallback, while paste-last reports unavailable. combo
// quotes the configured text, while detail quotes the facility's form of the combination.
TEST_F(HotkeysTest, FallbackAndFailureReports) {
  sorv_test::LogCapture log;
  shortcuts_->take(shortcut("Ctrl+Space"));
  shortcuts_->take(shortcut("Alt+Shift+Z"));
  auto hotkeys = make();
  ASSERT_TRUE(hotkeys->apply_hotkeys());
  auto fallback = sent("hotkey.hook_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].properties.dump(),
            R"({"slot":"primary","combo":"Ctrl+Space","os_reserved":false})");
  EXPECT_TRUE(has_line(log,
                       "info primary hotkey 'Ctrl+Space' refused by XGrabKey (register Primary "
                       "hotkey: Ctrl+Space is already registered by another program); using the "
                       "keyboard hook"));
  auto unavailable = sent("hotkey.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(
      unavailable[0].properties.dump(),
      R"({"slot":"paste_last","combo":"Shift+Alt+Z","os_reserved":false,)"
      R"("detail":"register PasteLast hotkey: Alt+Shift+Z is already registered by another program"})");
  EXPECT_TRUE(has_line(log,
                       "warning paste_last hotkey 'Shift+Alt+Z' could not be registered: register "
                       "PasteLast hotkey: Alt+Shift+Z is already registered by another program"));

  // The hooked primary works from the hook, pressed and released.
  EXPECT_EQ(hooks_->send(key(vk::kLeftCtrl, true)), false);
  EXPECT_EQ(hooks_->send(key(vk::kSpace, true)), true);
  ASSERT_TRUE(take_->wait_for_calls(1));
  EXPECT_EQ(hooks_->send(key(vk::kSpace, false)), true);
  ASSERT_TRUE(take_->wait_for_calls(2));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));

  // A reserved combination says so.
  set([](Settings& s) {
    s.hotkey = "Ctrl+Space";
    s.paste_last_hotkey = "Win+Space";
  });
  // 'Win+Space' is one of the reserved combinations, so besides being taken it is logged as
  // reserved, and the report sets os_reserved.
  shortcuts_->take(shortcut("Super+Space"));
  ASSERT_TRUE(hotkeys->reapply_hotkeys());
  EXPECT_TRUE(has_line(
      log,
      "warning paste_last hotkey 'Win+Space' is reserved by the desktop and can never register"));
  EXPECT_EQ(sent("hotkey.unavailable").back().properties["os_reserved"], true);
}

TEST_F(HotkeysTest, PrimaryFailuresEndTheApplyWithTheirText) {
  // A primary failure fails the whole apply with its own text, leaves every flag false and binds
  // nothing; the taken F9 is also sent as one unavailable event.
  auto hotkeys = make();
  set([](Settings& s) { s.hotkey = "Ctrl+Bogus"; });
  auto parse = hotkeys->apply_hotkeys();
  ASSERT_FALSE(parse);
  EXPECT_EQ(fmt_app_error(parse.error()), "primary hotkey parse 'Ctrl+Bogus': unknown key 'Bogus'");
  EXPECT_EQ(hotkeys->hotkey_status_flags(), HotkeyStatus{});
  EXPECT_TRUE(shortcuts_->bound().empty());

  shortcuts_->take(shortcut("F9"));
  set([](Settings& s) { s.hotkey = "F9"; });
  auto taken = hotkeys->reapply_hotkeys();
  ASSERT_FALSE(taken);
  EXPECT_EQ(fmt_app_error(taken.error()),
            "register Primary hotkey: F9 is already registered by another program");
  EXPECT_EQ(sent("hotkey.unavailable").size(), 1u);

  // A hooked primary whose hook cannot be installed is not live: the apply fails.
  hooks_->set_install_error("the X server has no XInput extension");
  set([](Settings& s) { s.hotkey = "Ctrl+Shift"; });
  auto hookless = hotkeys->reapply_hotkeys();
  ASSERT_FALSE(hookless);
  EXPECT_EQ(fmt_app_error(hookless.error()),
            "primary hotkey 'Ctrl+Shift': the X server has no XInput extension");
  EXPECT_FALSE(hotkeys->hotkey_status_flags().primary);

  // A hooked hands-free binding without its hook: flag false, reported, apply succeeds.
  set([](Settings& s) {
    s.hotkey = "Ctrl+Space";
    s.hands_free_hotkey = "Ctrl+Shift";
  });
  // The install error set above still holds, so the Ctrl+Shift hands-free hook cannot install
  // while the facility primary works. The positional status order is primary, hands_free,
  // paste_last, primary_tap_latch, matching the designated rows above.
  ASSERT_TRUE(hotkeys->reapply_hotkeys());
  EXPECT_EQ(hotkeys->hotkey_status_flags(), (HotkeyStatus{true, false, true, true}));
  EXPECT_EQ(sent("hotkey.unavailable").back().properties["slot"], "hands_free");
}

// With reports held, the keyboard hook is made but never confirms its install; once the install
// wait expires, the apply fails and the hook status stays at Installing. When reports flow again,
// reapply succeeds on that same hook, since keyboard_hooks_made stays at 1.
TEST_F(HotkeysTest, HookStatusFollowsTheInstallationReport) {
  hooks_->hold_install_reports(true);
  set([](Settings& s) { s.hotkey = "Ctrl+Shift"; });
  auto hotkeys = make();
  waits_->expire_at_once(true);  // the report is held: the wait ends unanswered
  EXPECT_FALSE(hotkeys->apply_hotkeys());
  waits_->expire_at_once(false);
  EXPECT_FALSE(hotkeys->hotkey_status_flags().primary);
  EXPECT_EQ(hotkeys->keyboard_hook_status(), HookInstall::Installing);
  hooks_->hold_install_reports(false);
  ASSERT_TRUE(hotkeys->reapply_hotkeys());
  EXPECT_TRUE(hotkeys->hotkey_status_flags().primary);
  EXPECT_EQ(hooks_->keyboard_hooks_made(), 1);
}

// A mouse primary with double-Ctrl takes one hook of each kind, while the facility holds only the
// default paste-last; a facility-only setup then removes both idle hooks and logs their removal.
TEST_F(HotkeysTest, ReapplyReplacesTheBindingsAndRemovesIdleHooks) {
  sorv_test::LogCapture log;
  set([](Settings& s) {
    s.hotkey = "Mouse3";
    s.quick_mode_double_ctrl = true;
  });
  auto hotkeys = make();
  ASSERT_TRUE(hotkeys->apply_hotkeys());
  EXPECT_EQ(hooks_->live_keyboard_hooks(), 1);
  EXPECT_EQ(hooks_->live_mouse_hooks(), 1);
  EXPECT_EQ(shortcuts_->bound(), (std::vector{shortcut("Alt+Shift+Z")}));

  set([](Settings& s) {
    s.hotkey = "Ctrl+Space";
    s.hands_free_hotkey.reset();
    s.paste_last_hotkey.reset();
    s.quick_mode_double_ctrl = false;
  });
  ASSERT_TRUE(hotkeys->apply_hotkeys_locked());
  EXPECT_EQ(hooks_->live_keyboard_hooks(), 0);
  EXPECT_EQ(hooks_->live_mouse_hooks(), 0);
  EXPECT_TRUE(has_line(log, "info modhook: uninstalled"));
  EXPECT_TRUE(has_line(log, "info mousehook: uninstalled"));
  // Re-applying the same settings unregisters first: no "already registered" of our own.
  ASSERT_TRUE(hotkeys->apply_hotkeys_locked());
  EXPECT_EQ(shortcuts_->bound(), (std::vector{shortcut("Ctrl+Space")}));
  // A facility press reaches the handler.
  ASSERT_TRUE(shortcuts_->send(shortcut("Ctrl+Space"), true));
  clock_->advance(1s);
  ASSERT_TRUE(shortcuts_->send(shortcut("Ctrl+Space"), false));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));

  // An unregister failure is ignored: the combination is still held (by us), so the
  // keyboard hook serves it.
  shortcuts_->set_fail_unregister(true);
  ASSERT_TRUE(hotkeys->apply_hotkeys_locked());
  // Only the primary is live, with no tap latch, because the hook fallback serves it.
  EXPECT_EQ(hotkeys->hotkey_status_flags(), (HotkeyStatus{true, false, false, false}));
}

// Pausing twice logs once. While paused, the facility holds nothing and the hooks stay installed
// but let everything through, so neither the Mouse5 press nor the Ctrl taps make take calls.
// Resume binds both facility shortcuts again, and the hooked Mouse5 works without a new keyboard
// hook.
TEST_F(HotkeysTest, PauseSilencesEverythingAndResumeBringsItBack) {
  sorv_test::LogCapture log;
  set([](Settings& s) {
    s.quick_mode_double_ctrl = true;
    s.hands_free_hotkey = "Mouse5";
  });
  auto hotkeys = make();
  ASSERT_TRUE(hotkeys->apply_hotkeys());
  const HotkeyStatus live{true, true, true, true};
  ASSERT_EQ(hotkeys->hotkey_status_flags(), live);

  hotkeys->pause_hotkeys();
  hotkeys->pause_hotkeys();
  EXPECT_TRUE(hotkeys->paused());
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info hotkeys paused"), 1);
  // The status still tells the last apply.
  EXPECT_EQ(hotkeys->hotkey_status_flags(), live);
  // The facility has nothing bound; keys and buttons pass the hooks untouched.
  EXPECT_FALSE(shortcuts_->send(shortcut("Ctrl+Space"), true));
  EXPECT_EQ(hooks_->send(platform::ButtonInput{platform::PointerButton::X2, true, false, {}}),
            false);
  // Two Ctrl taps make the double-Ctrl gesture, which when live calls rotate_quick_mode and
  // records a paste.
  for (int i = 0; i < 2; ++i) {
    hooks_->send(key(vk::kLeftCtrl, true));
    hooks_->send(key(vk::kLeftCtrl, false));
  }
  EXPECT_TRUE(take_->calls().empty());
  EXPECT_EQ(hooks_->live_keyboard_hooks(), 1);  // the hooks keep running

  hotkeys->resume_hotkeys();
  EXPECT_FALSE(hotkeys->paused());
  EXPECT_TRUE(has_line(log, "info hotkeys resumed"));
  EXPECT_EQ(shortcuts_->bound().size(), 2u);
  EXPECT_EQ(hooks_->send(platform::ButtonInput{platform::PointerButton::X2, true, false, {}}),
            true);
  ASSERT_TRUE(take_->wait_for_calls(1));
  EXPECT_EQ(hooks_->keyboard_hooks_made(), 1);

  // Resume without a pause does nothing.
  shortcuts_->clear_calls();
  hotkeys->resume_hotkeys();
  EXPECT_TRUE(shortcuts_->calls().empty());
  lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info hotkeys resumed"), 1);
}

// An apply while paused binds again, yet the paused flag stays set. A resume whose apply fails
// still clears the flag and only logs the error.
TEST_F(HotkeysTest, ApplyWhilePausedBindsAgainAndAFailedResumeIsOnlyLogged) {
  sorv_test::LogCapture log;
  auto hotkeys = make();
  ASSERT_TRUE(hotkeys->apply_hotkeys());
  hotkeys->pause_hotkeys();
  ASSERT_TRUE(hotkeys->apply_hotkeys_locked());  // a settings change while paused
  EXPECT_TRUE(hotkeys->paused());
  EXPECT_TRUE(shortcuts_->send(shortcut("Ctrl+Space"), true));

  hotkeys->pause_hotkeys();
  EXPECT_TRUE(hotkeys->paused());
  set([](Settings& s) { s.hotkey = "Ctrl+Bogus"; });
  hotkeys->resume_hotkeys();
  EXPECT_FALSE(hotkeys->paused());
  EXPECT_TRUE(has_line(log,
                       "warning resume hotkeys failed: primary hotkey parse 'Ctrl+Bogus': unknown "
                       "key 'Bogus'"));
}

// The apply blocks on the held install report while holding the apply lock, and the pause then
// blocks on its control wait for that lock. wait_for_waiters makes sure each thread is parked
// before the test goes on. Expiring the install wait alone lets the apply fail and release the
// lock, so the pause completes.
TEST_F(HotkeysTest, PauseWaitsForARunningApplyAndEndsInBoundedTime) {
  hooks_->hold_install_reports(true);
  set([](Settings& s) { s.hotkey = "Ctrl+Shift"; });
  auto hotkeys = make();
  // An apply that is still waiting for its hook holds the apply lock; the pause waits for it.
  auto apply = std::async(std::launch::async, [&] { return hotkeys->apply_hotkeys_locked(); });
  ASSERT_TRUE(waits_->wait_for_waiters(kInstallWait));
  auto pause = std::async(std::launch::async, [&] { hotkeys->pause_hotkeys(); });
  ASSERT_TRUE(waits_->wait_for_waiters(kControlWait));
  EXPECT_FALSE(hotkeys->paused());
  // The apply's bound runs out: it ends, and the pause goes on.
  EXPECT_EQ(waits_->expire(kInstallWait), 1u);
  EXPECT_FALSE(apply.get());
  pause.get();
  EXPECT_TRUE(hotkeys->paused());

  // A lock held past the control wait: the pause gives up instead of hanging.
  sorv_test::LogCapture log;
  // A second Hotkeys over the same doubles, whose apply blocks on the install reports that are
  // still held back.
  auto stuck = make();
  auto long_apply = std::async(std::launch::async, [&] { return stuck->apply_hotkeys_locked(); });
  ASSERT_TRUE(waits_->wait_for_waiters(kInstallWait));
  auto gives_up = std::async(std::launch::async, [&] { stuck->pause_hotkeys(); });
  ASSERT_TRUE(waits_->wait_for_waiters(kControlWait));
  // Only the pause's control wait ends; the apply's install wait, which has the other bound, keeps
  // holding the lock.
  EXPECT_EQ(waits_->expire(kControlWait), 1u);
  gives_up.get();
  EXPECT_FALSE(stuck->paused());
  EXPECT_TRUE(has_line(log, "warning pause hotkeys: a hotkey change is still running; not paused"));
  // Resume gives up the same way.
  auto resume = std::async(std::launch::async, [&] { stuck->resume_hotkeys(); });
  ASSERT_TRUE(waits_->wait_for_waiters(kControlWait));
  EXPECT_EQ(waits_->expire(kControlWait), 1u);
  resume.get();
  EXPECT_TRUE(
      has_line(log, "warning resume hotkeys: a hotkey change is still running; not resumed"));
  // The report arrives: the apply that held the lock succeeds.
  hooks_->hold_install_reports(false);
  // The apply's install wait was never expired, so once the report arrives it finishes and
  // succeeds.
  EXPECT_TRUE(long_apply.get());
}

}  // namespace
}  // namespace sorv_lib::desktop
