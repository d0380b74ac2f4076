// Keyboard and mouse hooks on X11: XInput 2.2 raw events selected on the root window of a
// connection of the hook's own, read on the thread that calls run(). Raw events reach us
// whatever window has the focus and even while another client holds a grab, but they cannot
// be taken back: a key is never swallowed here, and the mouse hook swallows its buttons by
// holding a passive button grab on the root window, arranged ahead by hold_buttons(); while
// that grab is active its button's release comes as a core event of the grab, which counts.
//
// "Injected" is this program's own synthetic input: a key event of one of the server's XTEST
// devices that arrives inside a batch our sender marked (x11_synthetic_marks.h). What other
// programs send through XTest (remote-desktop tools, on-screen keyboards, test drivers) counts
// as the user's. We send no pointer buttons, so no button event is ours.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/input_hooks.h"
#include "platform/linux/desktop/x11_display.h"
#include "platform/linux/desktop/x11_keys.h"
#include "platform/linux/desktop/x11_synthetic_marks.h"

namespace sorv_lib::platform {

namespace {

using x11::ErrorTrap;
using x11::OwnDisplay;

// The X button numbers of the bindable buttons.
constexpr unsigned kButtonMiddle = 2;
constexpr unsigned kButtonBack = 8;
constexpr unsigned kButtonForward = 9;

unsigned x_button(PointerButton button) {
  switch (button) {
    case PointerButton::Middle:
      return kButtonMiddle;
    case PointerButton::X1:
      return kButtonBack;
    case PointerButton::X2:
      return kButtonForward;
  }
  return kButtonMiddle;
}

std::optional<PointerButton> pointer_button(int x_button_number) {
  switch (x_button_number) {
    case kButtonMiddle:
      return PointerButton::Middle;
    case kButtonBack:
      return PointerButton::X1;
    case kButtonForward:
      return PointerButton::X2;
    default:
      return std::nullopt;
  }
}

// One connection with raw events selected, and what the hook needs to read them.
struct RawSession {
  OwnDisplay display;
  int xi_opcode = 0;
  std::set<int> xtest_devices;  // the server's XTEST slave devices
};

std::set<int> xtest_devices(Display* dpy) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].name && std::strstr(devices[i].name, "XTEST")) ids.insert(devices[i].deviceid);
  }
  if (devices) XIFreeDeviceInfo(devices);
  return ids;
}

Result<RawSession> open_raw_session(const char* purpose, std::initializer_list<int> events) {
  auto display = OwnDisplay::open(purpose);
  if (!display) return fail(display.error());
  Display* dpy = display->get();
  int opcode = 0;
  int first_event = 0;
  int first_error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error)) {
    return fail(AppError::other("the X server has no XInput extension"));
  }
  // Raw events during another client's grab need XInput 2.1 or later.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return fail(AppError::other("the X server lacks XInput 2.1"));
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int event : events) XISetMask(mask_bits, event);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
  ErrorTrap trap(dpy);
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  if (int error = trap.sync(); error != 0) {
    return fail(AppError::other("cannot select raw input events: " + x11::error_text(dpy, error)));
  }
  RawSession session{std::move(*display), opcode, xtest_devices(dpy)};
  return session;
}

// The stop signal and wake-up of one hook.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() {
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
  }
  void drain() {
    std::uint64_t count = 0;
    if (fd_ >= 0) (void)!read(fd_, &count, sizeof count);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for the display or the waker; false when the connection is gone.
bool wait_for_events(Display* dpy, Waker& waker) {
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) return errno == EINTR;
  if (fds[1].revents & POLLIN) waker.drain();
  return !(fds[0].revents & (POLLHUP | POLLERR));
}

MonoTime stamp(const std::shared_ptr<Clock>& clock) {
  return clock ? clock->now_monotonic() : std::chrono::steady_clock::now();
}

class X11KeyboardHook final : public KeyboardHook {
 public:
  explicit X11KeyboardHook(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void run(KeyProc proc, HookInstalled installed) override {
    auto session = open_raw_session("modhook", {XI_RawKeyPress, XI_RawKeyRelease});
    if (!session) {
      installed(fail(session.error()));
      return;
    }
    Display* dpy = session->display.get();
    auto table = x11::keycode_table(dpy);
    x11::MarkWindow marks(dpy);
    installed({});
    while (!stop_.load()) {
      while (!stop_.load() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
          table = x11::keycode_table(dpy);
          continue;
        }
        if (marks.take(event)) continue;
        if (event.type != GenericEvent || event.xcookie.extension != session->xi_opcode) continue;
        if (!XGetEventData(dpy, &event.xcookie)) continue;
        const int type = event.xcookie.evtype;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
          const auto& raw = *static_cast<const XIRawEvent*>(event.xcookie.data);
          KeyInput input;
          input.key = (raw.detail >= 0 && raw.detail < 256) ? table[raw.detail] : vk::kUnknown;
          input.down = type == XI_RawKeyPress;
          input.injected = marks.inside_batch() && session->xtest_devices.contains(raw.sourceid);
          input.at = stamp(clock_);
          (void)proc(input);  // keys cannot be swallowed from a raw event
        }
        XFreeEventData(dpy, &event.xcookie);
      }
      if (stop_.load() || !wait_for_events(dpy, waker_)) break;
    }
  }

  void stop() override {
    stop_.store(true);
    waker_.wake();
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> stop_{false};
  Waker waker_;
};

class X11MouseHook final : public MouseHook {
 public:
  explicit X11MouseHook(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void run(ButtonProc proc, HookInstalled installed) override {
    auto session = open_raw_session("mousehook", {XI_RawButtonPress, XI_RawButtonRelease});
    if (!session) {
      installed(fail(session.error()));
      return;
    }
    Display* dpy = session->display.get();
    update_grabs(dpy);
    installed({});
    while (!stop_.load()) {
      update_grabs(dpy);
      while (!stop_.load() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        // While our own button grab is active the server sends the button's release only as a
        // core event of that grab, no raw release: the core events count too (a press seen both
        // ways is taken once, as the slot is down already).
        if (event.type == ButtonPress || event.type == ButtonRelease) {
          if (auto button = pointer_button(static_cast<int>(event.xbutton.button))) {
            ButtonInput input;
            input.button = *button;
            input.down = event.type == ButtonPress;
            input.at = stamp(clock_);
            (void)proc(input);
          }
          continue;
        }
        if (event.type != GenericEvent || event.xcookie.extension != session->xi_opcode) continue;
        if (!XGetEventData(dpy, &event.xcookie)) continue;
        const int type = event.xcookie.evtype;
        if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
          const auto& raw = *static_cast<const XIRawEvent*>(event.xcookie.data);
          if (auto button = pointer_button(raw.detail)) {
            ButtonInput input;
            input.button = *button;
            input.down = type == XI_RawButtonPress;
            input.at = stamp(clock_);
            (void)proc(input);  // swallowing is the button grab's work
          }
        }
        XFreeEventData(dpy, &event.xcookie);
      }
      if (stop_.load() || !wait_for_events(dpy, waker_)) break;
    }
    ErrorTrap trap(dpy);
    for (unsigned button : grabbed_) {
      XUngrabButton(dpy, button, AnyModifier, DefaultRootWindow(dpy));
    }
    trap.sync();
  }

  void stop() override {
    stop_.store(true);
    waker_.wake();
  }

  void hold_buttons(std::vector<PointerButton> buttons) override {
    {
      std::lock_guard lock(mutex_);
      wanted_.clear();
      for (auto button : buttons) wanted_.insert(x_button(button));
    }
    waker_.wake();
  }

 private:
  // On the hook thread: makes the root-window button grabs match the wanted set.
  void update_grabs(Display* dpy) {
    std::set<unsigned> wanted;
    {
      std::lock_guard lock(mutex_);
      wanted = wanted_;
    }
    if (wanted == applied_) return;
    applied_ = wanted;
    const Window root = DefaultRootWindow(dpy);
    ErrorTrap trap(dpy);
    for (unsigned button : grabbed_) {
      if (!wanted.contains(button)) XUngrabButton(dpy, button, AnyModifier, root);
    }
    trap.sync();
    std::set<unsigned> now_grabbed;
    for (unsigned button : wanted) {
      if (grabbed_.contains(button)) {
        now_grabbed.insert(button);
        continue;
      }
      XGrabButton(dpy, button, AnyModifier, root, False, ButtonPressMask | ButtonReleaseMask,
                  GrabModeAsync, GrabModeAsync, None, None);
      if (int error = trap.sync(); error != 0) {
        spdlog::warn(
            "mousehook: button {} is held by another program ({}); it is seen but not "
            "swallowed",
            button, x11::error_text(dpy, error));
      } else {
        now_grabbed.insert(button);
      }
    }
    grabbed_ = std::move(now_grabbed);
  }

  std::shared_ptr<Clock> clock_;
  std::atomic<bool> stop_{false};
  Waker waker_;
  std::mutex mutex_;
  std::set<unsigned> wanted_;   // under mutex_
  std::set<unsigned> applied_;  // hook thread only: the wanted set last acted on
  std::set<unsigned> grabbed_;  // hook thread only: the grabs we hold
};

class X11InputHooks final : public InputHooks {
 public:
  explicit X11InputHooks(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  std::unique_ptr<KeyboardHook> keyboard_hook() override {
    return std::make_unique<X11KeyboardHook>(clock_);
  }
  std::unique_ptr<MouseHook> mouse_hook() override {
    return std::make_unique<X11MouseHook>(clock_);
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<InputHooks> make_x11_input_hooks(std::shared_ptr<Clock> clock) {
  return std::make_shared<X11InputHooks>(std::move(clock));
}

}  // namespace sorv_lib::platform
