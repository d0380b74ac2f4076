// Hotkey registration and control: turns the three hotkey texts of the settings into live
// bindings (the global-shortcut facility, the keyboard hook or the mouse hook), records which
// bindings are live (the status flags), and pauses and resumes them while the settings page
// captures a new combination. One instance per process, made by app/ at start-up.
//
// Locks, always taken in this order and never across a wait for the GTK loop: the
// hotkey-apply lock (around every re-application and every pause or resume), the pause lock
// (the paused flag), the registered-shortcut list's lock, then each hook's own locks. The
// status flags have a lock of their own, taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/hooks.h"
#include "desktop/hotkey_binding.h"
#include "desktop/hotkey_handler.h"
#include "ground/bounded_wait.h"
#include "ground/error.h"
#include "platform/global_shortcuts.h"
#include "platform/input_hooks.h"
#include "settings/settings.h"

namespace sorv_lib::desktop {

// Which bindings the last apply got working.
struct HotkeyStatus {
  bool primary = false;
  bool hands_free = false;
  bool paste_last = false;
  bool primary_tap_latch = false;  // the primary is a facility shortcut: a short tap can latch
  bool operator==(const HotkeyStatus&) const = default;
};

struct HotkeysContext {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::shared_ptr<platform::InputHooks> hooks;
  // Every event ends here; the hook consumers pass from hook = true.
  std::shared_ptr<HotkeyHandler> handler;
  std::function<Settings()> settings;  // a snapshot of the current settings
  TelemetrySink telemetry;
  // The double-Ctrl gesture (the command layer's quick-mode rotation); empty: does nothing.
  std::function<Result<void>()> rotate_quick_mode;
  // How long an apply waits for a new hook's installation report.
  std::chrono::milliseconds hook_install_wait{2000};
  // How long pause and resume wait for the apply lock before they give up.
  std::chrono::milliseconds control_wait{5000};
  // What bounds those two waits; null: the steady clock.
  std::shared_ptr<BoundedWait> waits;
};

class Hotkeys {
 public:
  explicit Hotkeys(HotkeysContext context);
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Makes the bindings of the current settings live. An error (its text) when the primary
  // binding cannot be made live; hands-free and paste-last problems are logged and show as
  // false status flags. Callers hold the apply lock, except the first apply at start-up.
  Result<void> apply_hotkeys();
  // Unregisters every listed facility shortcut (failures ignored), empties the list, then
  // apply_hotkeys. Callers hold the apply lock.
  Result<void> reapply_hotkeys();
  // reapply_hotkeys under the apply lock.
  Result<void> apply_hotkeys_locked();

  // Silences every binding (the page captures a new combination): facility shortcuts
  // unregistered (the list kept), hook bindings emptied. A second pause does nothing.
  void pause_hotkeys();
  // After a pause: clears the paused mark and re-applies; a failure is only logged.
  void resume_hotkeys();

  HotkeyStatus hotkey_status_flags() const;
  bool paused() const;

  // For tests: the hooks' installation records.
  HookInstall keyboard_hook_status() const { return keyboard_.status(); }
  HookInstall mouse_hook_status() const { return mouse_.status(); }
  KeyboardHookState keyboard_hook_state() const { return keyboard_.state(); }
  MouseHookState mouse_hook_state() const { return mouse_.state(); }

 private:
  // What applying the settings binds: the hooks' bindings, which slot a hook serves, and the
  // primary shortcut the others must not repeat.
  struct Bindings {
    KeyboardBindings keys;
    MouseBindings mouse;
    std::optional<platform::Shortcut> primary_shortcut;  // registered with the desktop
    bool primary_on_keys = false;
    bool primary_on_mouse = false;
    bool hands_free_on_keys = false;
    bool hands_free_on_mouse = false;
  };
  // A mouse button or a modifier chord goes to a hook; anything else is registered with the
  // desktop, and a key the desktop refuses falls back to the keyboard hook. An error when the
  // primary hotkey can be served by neither.
  Result<void> bind_primary(const std::string& text, bool toggle, Bindings& bindings);
  // As the primary's, but a failure is only reported; a collision with the primary is skipped.
  void bind_hands_free(const std::string& text, Bindings& bindings);
  void bind_paste_last(const std::string& text, const Bindings& bindings);
  Result<void> register_shortcut(const platform::Shortcut& shortcut, HotkeyKind kind);
  std::optional<Chord> register_with_hook_fallback(HotkeyKind slot, const std::string& text,
                                                   const std::string& error);
  void report_registration_failure(HotkeyKind slot, const std::string& text,
                                   const std::string& error);
  void set_flags(const std::function<void(HotkeyStatus&)>& change);
  void unregister_listed();

  // The hotkey-apply lock: a plain lock that can also be waited for with a bound. (Made of a
  // mutex and a condition variable rather than std::timed_mutex, whose timed wait the thread
  // sanitizer cannot follow and tests cannot bound by hand.)
  class ApplyLock {
   public:
    void lock();
    bool try_lock_for(BoundedWait& waits, std::chrono::milliseconds wait);
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  HotkeysContext context_;

  ApplyLock apply_mutex_;
  mutable std::mutex pause_mutex_;
  bool paused_ = false;  // under pause_mutex_

  std::mutex list_mutex_;
  std::vector<platform::Shortcut> registered_;  // in registration order

  mutable std::mutex status_mutex_;
  HotkeyStatus status_;

  KeyboardHookHost keyboard_;
  MouseHookHost mouse_;
};

}  // namespace sorv_lib::desktop
