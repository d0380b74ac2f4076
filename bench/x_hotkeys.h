// The hotkeys on the real X session as the desktop benchmarks drive them: a settings record
// with the primary hotkey alone, the hotkeys applied through the X shortcut facility and the
// keyboard hook, and the keys pressed through XTest from a connection of the benchmark's own.
// Include it last: Xlib's macros clash with the headers before it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "desktop/hotkeys.h"
#include "settings/settings.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace sorv_bench {

// The default settings with `hotkey` as the only binding: no hands-free or paste-last hotkey,
// no double Ctrl and no tap latch, so that every press starts the take.
inline sorv_lib::Settings primary_hotkey_only(const std::string& hotkey) {
  sorv_lib::Settings settings = sorv_lib::default_settings();
  settings.hotkey = hotkey;
  settings.hands_free_hotkey.reset();
  settings.paste_last_hotkey.reset();
  settings.quick_mode_double_ctrl = false;
  settings.tap_latches = false;
  return settings;
}

// The hotkeys of `settings` applied on the X session, reaching `handler`; the reason the
// benchmark skips when they cannot be.
inline std::expected<std::unique_ptr<sorv_lib::desktop::Hotkeys>, std::string> apply_x11_hotkeys(
    std::shared_ptr<sorv_lib::desktop::HotkeyHandler> handler, const sorv_lib::Settings& settings) {
  auto shortcuts = sorv_lib::platform::make_x11_global_shortcuts();
  if (!shortcuts) return std::unexpected("no X display");
  sorv_lib::desktop::HotkeysContext context;
  context.shortcuts = *shortcuts;
  context.hooks = sorv_lib::platform::make_x11_input_hooks();
  context.handler = std::move(handler);
  context.settings = [settings] { return settings; };
  auto hotkeys = std::make_unique<sorv_lib::desktop::Hotkeys>(std::move(context));
  if (!hotkeys->apply_hotkeys()) return std::unexpected("the hotkey could not be applied");
  return hotkeys;
}

// Sends keys through XTest from a connection of the benchmark's own.
class KeySender {
 public:
  KeySender() : display_(XOpenDisplay(nullptr)) {}
  ~KeySender() {
    if (display_) XCloseDisplay(display_);
  }
  KeySender(const KeySender&) = delete;
  KeySender& operator=(const KeySender&) = delete;

  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down, CurrentTime);
    XFlush(display_);
  }
  void sync() { XSync(display_, False); }
  // Holds `modifier`, waits until the server has it, then presses `key`: the instant the key
  // went out, where a measured press starts.
  std::chrono::steady_clock::time_point press(KeySym modifier, KeySym key) {
    this->key(modifier, true);
    sync();
    const auto sent = std::chrono::steady_clock::now();
    this->key(key, true);
    return sent;
  }
  explicit operator bool() const { return display_ != nullptr; }

 private:
  Display* display_;
};

}  // namespace sorv_bench
