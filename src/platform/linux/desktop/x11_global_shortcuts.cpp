// The global-shortcut facility on X11: one passive key grab on the root window per
// combination and per lock-modifier variant, on a connection of its own, with a thread
// ("sorv-shortcuts") that reads the grabbed key events and calls the handlers. Never touches
// the GTK main loop, so registering works while the loop waits on something else.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/global_shortcuts.h"
#include "platform/linux/desktop/x11_display.h"
#include "platform/linux/desktop/x11_keys.h"

namespace sorv_lib::platform {

namespace {

using x11::ErrorTrap;
using x11::OwnDisplay;

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(OwnDisplay display, int wake_fd)
      : display_(std::move(display)), wake_fd_(wake_fd) {
    Display* dpy = display_.get();
    root_ = DefaultRootWindow(dpy);
    Bool supported = False;
    // Held keys repeat as presses only, without a fake release before each.
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    masks_ = x11::read_modifier_masks(dpy);
    variants_ = x11::lock_variants(masks_);
    XFlush(dpy);
    thread_ = std::thread([this] { event_loop(); });
  }

  ~X11GlobalShortcuts() override {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (const auto& binding : bindings_) ungrab(binding.code, binding.mods);
    XSync(display_.get(), False);
    close(wake_fd_);
  }

  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    const std::string text = shortcut_text(shortcut);
    std::lock_guard lock(mutex_);
    Display* dpy = display_.get();
    for (const auto& binding : bindings_) {
      if (binding.shortcut == shortcut) {
        return fail(AppError::other(fmt::format("{} is already registered", text)));
      }
    }
    const auto keysym = x11::keysym_for_key(shortcut.key);
    const KeyCode code = keysym ? XKeysymToKeycode(dpy, *keysym) : 0;
    if (code == 0) {
      return fail(AppError::other(fmt::format("no key for {} on this keyboard", text)));
    }
    const unsigned mods = modifier_mask(shortcut.mods);
    int error = 0;
    {
      ErrorTrap trap(dpy);
      for (unsigned variant : variants_) {
        XGrabKey(dpy, code, mods | variant, root_, False, GrabModeAsync, GrabModeAsync);
      }
      error = trap.sync();
      if (error != 0) {
        // Some variants may have been granted before one was refused: give them back.
        ungrab(code, mods);
        trap.sync();
      }
    }
    wake();  // XSync may have queued events the loop has not seen
    if (error == BadAccess) {
      return fail(
          AppError::other(fmt::format("{} is already registered by another program", text)));
    }
    if (error != 0) {
      return fail(
          AppError::other(fmt::format("cannot grab {}: {}", text, x11::error_text(dpy, error))));
    }
    bindings_.push_back(Binding{shortcut, code, mods,
                                std::make_shared<ShortcutHandler>(std::move(handler)), false});
    return {};
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
      if (it->shortcut != shortcut) continue;
      {
        ErrorTrap trap(display_.get());
        ungrab(it->code, it->mods);
        trap.sync();
      }
      // The key may be down right now: its release still goes to this handler.
      if (it->down) held_.push_back(Held{it->code, it->handler});
      bindings_.erase(it);
      wake();
      return {};
    }
    return fail(AppError::other(fmt::format("{} is not registered", shortcut_text(shortcut))));
  }

 private:
  struct Binding {
    Shortcut shortcut;
    KeyCode code;
    unsigned mods;
    std::shared_ptr<ShortcutHandler> handler;
    bool down;  // pressed and not yet released
  };
  // A key that was down when its binding went away.
  struct Held {
    KeyCode code;
    std::shared_ptr<ShortcutHandler> handler;
  };
  struct Call {
    std::shared_ptr<ShortcutHandler> handler;
    bool pressed;
  };

  unsigned modifier_mask(const ShortcutMods& mods) const {
    unsigned mask = 0;
    if (mods.ctrl) mask |= ControlMask;
    if (mods.shift) mask |= ShiftMask;
    if (mods.alt) mask |= masks_.alt;
    if (mods.super) mask |= masks_.super;
    return mask;
  }

  // Under mutex_.
  void ungrab(KeyCode code, unsigned mods) {
    for (unsigned variant : variants_) XUngrabKey(display_.get(), code, mods | variant, root_);
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // Under mutex_: what the event means for the bindings.
  void dispatch(const XEvent& event, std::vector<Call>& calls) {
    if (event.type == MappingNotify) {
      XMappingEvent mapping = event.xmapping;
      XRefreshKeyboardMapping(&mapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const auto code = static_cast<KeyCode>(event.xkey.keycode);
    const unsigned relevant = ControlMask | ShiftMask | masks_.alt | masks_.super;
    if (event.type == KeyPress) {
      for (auto& binding : bindings_) {
        if (binding.code == code && (event.xkey.state & relevant) == binding.mods) {
          binding.down = true;
          calls.push_back({binding.handler, true});
        }
      }
      return;
    }
    // A release matches on the key code alone: the modifiers may be up already.
    for (auto& binding : bindings_) {
      if (binding.code == code && binding.down) {
        binding.down = false;
        calls.push_back({binding.handler, false});
      }
    }
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->code == code) {
        calls.push_back({it->handler, false});
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void event_loop() {
    pthread_setname_np(pthread_self(), "sorv-shortcuts");
    pollfd fds[2] = {{ConnectionNumber(display_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stop_.load()) {
      std::vector<Call> calls;
      {
        std::lock_guard lock(mutex_);
        while (XPending(display_.get()) > 0) {
          XEvent event;
          XNextEvent(display_.get(), &event);
          dispatch(event, calls);
        }
      }
      for (const auto& call : calls) (*call.handler)(call.pressed);
      if (!calls.empty()) continue;  // a handler may have queued more; look again first
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        spdlog::error("x11 shortcuts: the display connection was lost");
        break;
      }
    }
  }

  OwnDisplay display_;
  int wake_fd_;
  Window root_ = 0;
  x11::ModifierMasks masks_;
  std::vector<unsigned> variants_;
  std::mutex mutex_;  // Xlib calls on display_, bindings_ and held_
  std::vector<Binding> bindings_;
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<GlobalShortcuts>> make_x11_global_shortcuts() {
  auto display = OwnDisplay::open("shortcuts");
  if (!display) return fail(display.error());
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail(AppError::io_errno("eventfd", errno));
  return std::make_shared<X11GlobalShortcuts>(std::move(*display), wake_fd);
}

}  // namespace sorv_lib::platform
