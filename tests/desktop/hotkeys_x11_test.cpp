// The hotkey layer on a real X server: the shortcut facility's grabs, the XInput2 hooks, the
// fallback when another client holds the combination, pause and resume, lock modifiers,
// injected input and the error handler chain. xdotool drives the keyboard and mouse; the
// take is a recording double and the handler's clock is injected, so a "150 ms tap" is 150 ms
// on that clock whatever the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "desktop/hotkeys.h"
#include "platform/input_hooks.h"
#include "platform/input_sender.h"
#include "platform/memory/fake_clock.h"
#include "platform/memory/recording_app_handle.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/recording_take.h"
#include "support/test_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/linux/desktop/x11_display.h"

namespace sorv_lib::desktop {
namespace {

using namespace std::chrono_literals;

void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

// Long enough for the X server and our threads to have handled what xdotool sent; used only
// where a test shows that nothing happened.
void settle() {
  std::this_thread::sleep_for(300ms);
}

// A second X client, as another program on the desktop would be.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  // Grabs the combination the way a hotkey tool does; true when the server granted it.
  bool grab_key(KeySym keysym, unsigned mods) {
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), mods, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    return sync_ok();
  }
  bool grab_button(unsigned button) {
    XGrabButton(display_, button, AnyModifier, DefaultRootWindow(display_), False, ButtonPressMask,
                GrabModeAsync, GrabModeAsync, None, None);
    return sync_ok();
  }
  Display* get() const { return display_; }

 private:
  bool sync_ok() {
    static int last_error = 0;
    last_error = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      last_error = e->error_code;
      return 0;
    });
    XSync(display_, False);
    XSetErrorHandler(previous);
    return last_error == 0;
  }
  Display* display_;
};

class HotkeysX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sorv_test::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    settings_.hotkey = "Ctrl+Space";
    settings_.hands_free_hotkey.reset();
    settings_.paste_last_hotkey.reset();
    settings_.quick_mode_double_ctrl = false;
  }
  void TearDown() override { hotkeys_.reset(); }

  void start() {
    HandlerContext handler;
    handler.take = take_;
    handler.app = app_;
    handler.clock = clock_;
    handler.settings = [this] { return settings(); };
    handler.recording = [this] { return take_->recording(); };
    handler.spawn = [](std::function<void()> task) { task(); };
    handler.telemetry = [this](const std::string& event, nlohmann::ordered_json properties) {
      record(event, std::move(properties));
    };
    handler.latch = &latch_;
    auto shortcuts = platform::make_x11_global_shortcuts();
    ASSERT_TRUE(shortcuts) << fmt_app_error(shortcuts.error());
    HotkeysContext context;
    context.shortcuts = *shortcuts;
    context.hooks = platform::make_x11_input_hooks(clock_);
    context.handler = std::make_shared<HotkeyHandler>(std::move(handler));
    context.settings = [this] { return settings(); };
    context.telemetry = [this](const std::string& event, nlohmann::ordered_json properties) {
      record(event, std::move(properties));
    };
    hotkeys_ = std::make_unique<Hotkeys>(std::move(context));
  }

  Settings settings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void record(const std::string& event, nlohmann::ordered_json properties) {
    std::lock_guard lock(mutex_);
    telemetry_.emplace_back(event, std::move(properties));
    recorded_.notify_all();
  }
  // Waits until the event was sent (at most a minute: a guard against a hang).
  bool wait_for_telemetry(const std::string& event) {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, 60s, [&] {
      return std::any_of(telemetry_.begin(), telemetry_.end(),
                         [&](const auto& sent) { return sent.first == event; });
    });
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> telemetry() {
    std::lock_guard lock(mutex_);
    return telemetry_;
  }
  // Holds the primary for `held` on the handler's clock, then lets it go.
  void hold(const std::string& keys, std::chrono::milliseconds held,
            std::size_t calls_after_press) {
    xdotool("keydown " + keys);
    ASSERT_TRUE(take_->wait_for_calls(calls_after_press)) << "no start after keydown " << keys;
    clock_->advance(held);
    xdotool("keyup " + keys);
  }

  std::mutex mutex_;
  std::condition_variable recorded_;
  Settings settings_ = default_settings();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> telemetry_;
  std::shared_ptr<sorv_test::RecordingTake> take_ = std::make_shared<sorv_test::RecordingTake>();
  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  LatchState latch_;
  std::unique_ptr<Hotkeys> hotkeys_;
};

TEST_F(HotkeysX11Test, HoldStartsAndStopsATakeAndATapLatches) {
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  EXPECT_EQ(hotkeys_->hotkey_status_flags(), (HotkeyStatus{true, false, false, true}));

  hold("ctrl+space", 800ms, 1);
  ASSERT_TRUE(take_->wait_for_calls(2));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));

  // A 150 ms tap keeps the take recording, latched.
  take_->clear();
  hold("ctrl+space", 150ms, 1);
  ASSERT_TRUE(wait_for_telemetry("hotkey.tap_latched"));  // sent after "sorv:latched"
  ASSERT_EQ(app_->events_named("sorv:latched").size(), 1u);
  EXPECT_EQ(latch_.load(), Latch::Tap);
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start"}));
  // The next press ends it; its release does nothing.
  hold("ctrl+space", 100ms, 2);
  settle();
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(HotkeysX11Test, LockModifiersDoNotHideTheHotkey) {
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  xdotool("key Num_Lock Caps_Lock");
  hold("ctrl+space", 800ms, 1);
  ASSERT_TRUE(take_->wait_for_calls(2));
  xdotool("key Num_Lock Caps_Lock");
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(HotkeysX11Test, AComboHeldByAnotherClientFallsBackToTheHook) {
  OtherClient other;
  ASSERT_TRUE(other.grab_key(XK_space, ControlMask));
  sorv_test::LogCapture log;
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  EXPECT_EQ(hotkeys_->hotkey_status_flags(), (HotkeyStatus{true, false, false, false}));
  auto sent = telemetry();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "hotkey.hook_fallback");
  EXPECT_EQ(sent[0].second.dump(),
            R"({"slot":"primary","combo":"Ctrl+Space","os_reserved":false})");

  // The other client gets the keys; the hook still sees them.
  hold("ctrl+space", 800ms, 1);
  ASSERT_TRUE(take_->wait_for_calls(2));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));

  // A bare key another client holds has no fallback.
  ASSERT_TRUE(other.grab_key(XK_F9, 0));
  {
    std::lock_guard lock(mutex_);
    settings_.hotkey = "F9";
  }
  auto refused = hotkeys_->reapply_hotkeys();
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(refused.error()),
            "register Primary hotkey: F9 is already registered by another program");
}

TEST_F(HotkeysX11Test, PauseSilencesTheBindingsAndResumeBringsThemBack) {
  settings_.hands_free_hotkey = "Ctrl+Shift";
  settings_.paste_last_hotkey = "Mouse5";  // a facility-only slot: refused, reported
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  EXPECT_EQ(hotkeys_->hotkey_status_flags(), (HotkeyStatus{true, true, false, true}));

  hotkeys_->pause_hotkeys();
  xdotool("keydown ctrl+space");
  xdotool("keyup ctrl+space");
  xdotool("keydown ctrl+shift");
  xdotool("keyup ctrl+shift");
  settle();
  EXPECT_TRUE(take_->calls().empty());

  hotkeys_->resume_hotkeys();
  hold("ctrl+space", 800ms, 1);
  ASSERT_TRUE(take_->wait_for_calls(2));
  // The hands-free chord is a tap of Ctrl+Shift: it starts a latched take.
  xdotool("keydown ctrl+shift keyup ctrl+shift");
  ASSERT_TRUE(take_->wait_for_calls(3));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop", "start"}));
  EXPECT_EQ(latch_.load(), Latch::HandsFree);
}

TEST_F(HotkeysX11Test, MouseButtonsAreGrabbedWhileBound) {
  settings_.hands_free_hotkey = "Mouse5";
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  EXPECT_TRUE(hotkeys_->hotkey_status_flags().hands_free);
  xdotool("click 9");
  ASSERT_TRUE(take_->wait_for_calls(1));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start"}));
  // Our grab keeps the button from everyone else...
  OtherClient other;
  EXPECT_FALSE(other.grab_button(9));
  // ...until the bindings are paused (the hook thread lets the grab go).
  hotkeys_->pause_hotkeys();
  bool granted = false;
  // Polled with a generous guard: the grab is let go on the hook's own thread.
  for (int i = 0; i < 3000 && !(granted = other.grab_button(9)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(granted);
  xdotool("click 9");
  settle();
  EXPECT_EQ(take_->calls().size(), 1u);
}

// Every mode on every bindable button, pressed and let go through XTEST on the real server:
// a held button records until it comes up (its release reaches us only as an event of our
// own grab), toggle and hands-free start on one click and stop on the next.
TEST_F(HotkeysX11Test, MouseButtonHotkeysStartAndStopInEveryMode) {
  struct Case {
    const char* hotkey;
    const char* hands_free;  // or empty
    HotkeyMode mode;
    int button;
    bool stops_on_release;
  };
  const Case cases[] = {
      {"Mouse3", "", HotkeyMode::Hold, 2, true},
      {"Mouse4", "", HotkeyMode::Hold, 8, true},
      {"Mouse5", "", HotkeyMode::Hold, 9, true},
      {"Mouse3", "", HotkeyMode::Toggle, 2, false},
      {"Mouse4", "", HotkeyMode::Toggle, 8, false},
      {"Mouse5", "", HotkeyMode::Toggle, 9, false},
      {"Ctrl+Space", "Mouse3", HotkeyMode::Hold, 2, false},
      {"Ctrl+Space", "Mouse4", HotkeyMode::Hold, 8, false},
      {"Ctrl+Space", "Mouse5", HotkeyMode::Hold, 9, false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} {}", c.hotkey, c.hands_free,
                             c.mode == HotkeyMode::Hold ? "hold" : "toggle"));
    {
      std::lock_guard lock(mutex_);
      settings_.hotkey = c.hotkey;
      settings_.hotkey_mode = c.mode;
      if (*c.hands_free) {
        settings_.hands_free_hotkey = c.hands_free;
      } else {
        settings_.hands_free_hotkey.reset();
      }
    }
    ASSERT_TRUE(hotkeys_->reapply_hotkeys());
    take_->clear();
    const std::string button = std::to_string(c.button);
    xdotool("mousedown " + button);
    ASSERT_TRUE(take_->wait_for_calls(1));
    xdotool("mouseup " + button);
    if (c.stops_on_release) {
      ASSERT_TRUE(take_->wait_for_calls(2)) << "the release did not stop the take";
    } else {
      settle();
      EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start"}));
      xdotool("click " + button);
      ASSERT_TRUE(take_->wait_for_calls(2));
    }
    EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(take_->recording());
  }
}

// Our own paste chords and key releases never fire a hook and never change its modifier
// record; the same keys sent by another program through XTest (xdotool here) count as the
// user's.
TEST_F(HotkeysX11Test, OurOwnSyntheticInputNeverFiresTheHooks) {
  settings_.hotkey = "Ctrl+Shift";
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  auto sender = platform::make_xtest_input_sender();
  for (auto keys : {platform::PasteKeys::CtrlShiftV, platform::PasteKeys::CtrlV,
                    platform::PasteKeys::ShiftInsert}) {
    ASSERT_TRUE(sender->send_paste_keys(keys));
  }
  sender->release_paste_keys();
  settle();
  EXPECT_TRUE(take_->calls().empty());
  EXPECT_EQ(hotkeys_->keyboard_hook_state().mods, ModCombo{});

  xdotool("keydown ctrl+shift");
  ASSERT_TRUE(take_->wait_for_calls(1));
  xdotool("keyup ctrl+shift");
  ASSERT_TRUE(take_->wait_for_calls(2));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start", "stop"}));
}

// Another program (a remote-desktop tool, an on-screen keyboard) lets Shift and Alt go
// through XTest while our paste waits for held keys: its key-ups reach the modifier record,
// and the hands-free Ctrl+Shift chord works right after.
TEST_F(HotkeysX11Test, AnotherProgramsKeyUpsDuringOurPasteReachTheModifierRecord) {
  settings_.hands_free_hotkey = "Ctrl+Shift";
  start();
  ASSERT_TRUE(hotkeys_->apply_hotkeys());
  auto sender = platform::make_xtest_input_sender();
  xdotool("keydown shift+alt");
  ASSERT_TRUE(sorv_test::eventually(
      [&] {
        const ModCombo mods = hotkeys_->keyboard_hook_state().mods;
        return mods.shift && mods.alt;
      },
      5s));
  std::thread other_program([] {
    std::this_thread::sleep_for(300ms);  // while the paste waits for the keys to go up
    xdotool("keyup alt keyup shift");
  });
  const auto pasted = sender->send_paste_keys(platform::PasteKeys::CtrlV);
  other_program.join();
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(sorv_test::eventually(
      [&] { return hotkeys_->keyboard_hook_state().mods == ModCombo{}; }, 5s));

  xdotool("keydown ctrl+shift keyup shift keyup ctrl");
  ASSERT_TRUE(take_->wait_for_calls(1)) << "the hands-free chord did not fire";
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"start"}));
  EXPECT_EQ(latch_.load(), Latch::HandsFree);
}

TEST(X11ErrorTrapTest, OurErrorsAreTrappedAndOthersGoToThePreviousHandler) {
  SORV_REQUIRE_DESKTOP();
  static int foreign_errors;
  foreign_errors = 0;
  XSetErrorHandler([](Display*, XErrorEvent*) {
    ++foreign_errors;
    return 0;
  });
  auto ours = platform::x11::OwnDisplay::open("test");
  ASSERT_TRUE(ours);
  Display* dpy = ours->get();
  {
    platform::x11::ErrorTrap trap(dpy);
    XMapWindow(dpy, 0x7fffff);  // no such window
    EXPECT_EQ(trap.sync(), BadWindow);
    EXPECT_EQ(trap.sync(), 0);
    // A query answered after a failed request: the failure came first, and is the trap's
    // though no round trip of its own follows.
    XMapWindow(dpy, 0x7fffff);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    EXPECT_EQ(trap.sync(), BadWindow);
  }
  {
    // An error answered before the trap began is not the trap's.
    XMapWindow(dpy, 0x7fffff);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    platform::x11::ErrorTrap trap(dpy);
    EXPECT_EQ(trap.sync(), 0);
  }
  // Outside a trap an error of ours is logged and the process goes on.
  XMapWindow(dpy, 0x7fffff);
  XSync(dpy, False);
  EXPECT_EQ(foreign_errors, 0);

  // Another connection's error reaches the handler that was there before ours.
  Display* foreign = XOpenDisplay(nullptr);
  ASSERT_NE(foreign, nullptr);
  XMapWindow(foreign, 0x7fffff);
  XSync(foreign, False);
  EXPECT_EQ(foreign_errors, 1);
  XCloseDisplay(foreign);
}

}  // namespace
}  // namespace sorv_lib::desktop
