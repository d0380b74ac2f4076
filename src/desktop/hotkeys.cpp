/*
 * Turns the primary, hands-free and paste-last hotkey texts of a settings snapshot into live
 * bindings and records which ones work. apply_hotkeys clears the status flags, then sends each
 * text through a bind helper: mouse buttons and modifier-only chords go into a Bindings record for
 * the mouse or keyboard hook, other texts are registered with the global-shortcut facility and
 * listed in registered_, and a refused key can fall back to the keyboard hook. Hook-served slots
 * are marked live only after both hooks are installed or removed. Re-application always
 * unregisters the listed shortcuts before binding again, and pause and resume take the apply lock
 * with a bounded wait.
 */
#include "desktop/hotkeys.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace sorv_lib::desktop {

namespace {

// True only for an engaged optional holding a non-empty string; an unset or empty hotkey text
// leaves its slot unbound.
bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Keeps a parsed chord only when it has no key, that is modifiers alone; a chord with a key or a
// text that does not parse yields nothing, so the caller tries the next form.
std::optional<Chord> modifier_only_chord(const std::string& text) {
  auto chord = parse_chord(text);
  if (chord && !chord->key) return chord;
  return std::nullopt;
}

// Fills in the steady-clock wait when the context leaves waits null, so pause and resume can
// always dereference context_.waits.
HotkeysContext with_waits(HotkeysContext context) {
  if (!context.waits) context.waits = steady_bounded_wait();
  return context;
}

}  // namespace

void Hotkeys::ApplyLock::lock() {
  std::unique_lock lock(mutex_);
  // The held_ flag is what the apply lock guards; mutex_ is held only while the flag is read or
  // set, and the wait releases it while blocked.
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
}

bool Hotkeys::ApplyLock::try_lock_for(BoundedWait& waits, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // False when the bounded wait runs out with held_ still set; the caller then does not own the
  // lock and must not unlock it.
  if (!waits.wait(lock, cv_, wait, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void Hotkeys::ApplyLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Notifies after mutex_ is released so the woken waiter can take it at once; one waiter is
  // enough, since only one can set held_.
  cv_.notify_one();
}

// Members initialise in declaration order and context_ is declared before keyboard_ and mouse_, so
// both hooks see the context with waits already filled in.
Hotkeys::Hotkeys(HotkeysContext context)
    : context_(with_waits(std::move(context))),
      keyboard_(context_.hooks,
                HookTargets{[handler = context_.handler](HotkeyKind kind, bool pressed) {
                              // Hook events pass true as the third argument; each lambda captures
                              // its own copy of the handler pointer.
                              handler->on_hotkey_event(kind, pressed, true);
                            },
                            context_.rotate_quick_mode},
                context_.waits),
      mouse_(context_.hooks,
             HookTargets{[handler = context_.handler](HotkeyKind kind, bool pressed) {
                           handler->on_hotkey_event(kind, pressed, true);
                         },
                         {}},
             context_.waits) {}

// Removes both hooks first, then unregisters every shortcut still listed, including those a pause
// left in the list.
Hotkeys::~Hotkeys() {
  keyboard_.remove();
  mouse_.remove();
  unregister_listed();
}

// Every status change runs under status_mutex_, which is taken alone, so readers see each change
// whole.
void Hotkeys::set_flags(const std::function<void(HotkeyStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  change(status_);
}

HotkeyStatus Hotkeys::hotkey_status_flags() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

bool Hotkeys::paused() const {
  std::lock_guard lock(pause_mutex_);
  return paused_;
}

Result<void> Hotkeys::register_shortcut(const platform::Shortcut& shortcut, HotkeyKind kind) {
  // Facility events pass false as the third argument, which tells them apart from hook events.
  auto registered = context_.shortcuts->register_shortcut(
      shortcut, [handler = context_.handler, kind](bool pressed) {
        handler->on_hotkey_event(kind, pressed, false);
      });
  if (!registered) {
    return fail(AppError::other(fmt::format("register {} hotkey: {}", hotkey_kind_debug_name(kind),
                                            fmt_app_error(registered.error()))));
  }
  // Only registrations the facility accepted are listed, in order, so unregister_listed and pause
  // touch nothing else.
  std::lock_guard lock(list_mutex_);
  registered_.push_back(shortcut);
  return {};
}

void Hotkeys::report_registration_failure(HotkeyKind slot, const std::string& text,
                                          const std::string& error) {
  // A reserved combination gets its own warning; the telemetry records os_reserved either way,
  // together with the facility's error text.
  const bool reserved = is_os_reserved_hotkey(text);
  if (reserved) {
    spdlog::warn("{} hotkey '{}' is reserved by the desktop and can never register",
                 hotkey_slot_name(slot), text);
  } else {
    spdlog::warn("{} hotkey '{}' could not be registered: {}", hotkey_slot_name(slot), text, error);
  }
  if (context_.telemetry) {
    context_.telemetry("hotkey.unavailable", {{"slot", hotkey_slot_name(slot)},
                                              {"combo", text},
                                              {"os_reserved", reserved},
                                              {"detail", error}});
  }
}

std::optional<Chord> Hotkeys::register_with_hook_fallback(HotkeyKind slot, const std::string& text,
                                                          const std::string& error) {
  auto chord = parse_chord(text);
  // The hook fallback takes a modifier-only chord, or a key with at least one of Ctrl, Win, Alt or
  // Shift; a key with no modifier, or text that does not parse, is reported instead and yields
  // nothing.
  const bool usable = chord && (!chord->key || chord->mods.ctrl || chord->mods.win ||
                                chord->mods.alt || chord->mods.shift);
  if (!usable) {
    report_registration_failure(slot, text, error);
    return std::nullopt;
  }
  spdlog::info("{} hotkey '{}' refused by XGrabKey ({}); using the keyboard hook",
               hotkey_slot_name(slot), text, error);
  // Returning the chord does not make the slot live: the caller puts it into the keyboard
  // bindings, and the flag is set only once the hook reports installed.
  if (context_.telemetry) {
    context_.telemetry("hotkey.hook_fallback", {{"slot", hotkey_slot_name(slot)},
                                                {"combo", text},
                                                {"os_reserved", is_os_reserved_hotkey(text)}});
  }
  return chord;
}

Result<void> Hotkeys::apply_hotkeys() {
  // One settings snapshot serves all three slots, so they see the same values even if the settings
  // change during the apply.
  const Settings settings = context_.settings();
  // Flags are cleared first, and each later step sets only what it proves, so a slot that fails
  // stays false.
  set_flags([](HotkeyStatus& status) { status = HotkeyStatus{}; });
  const bool toggle = settings.hotkey_mode == HotkeyMode::Toggle;
  Bindings bindings;
  bindings.keys.primary_tap = toggle;
  bindings.keys.double_ctrl = settings.quick_mode_double_ctrl;
  const std::string& primary = settings.hotkey;
  // A primary failure returns at once: no other slot is bound and neither hook is installed or
  // removed in this pass.
  if (auto bound = bind_primary(primary, toggle, bindings); !bound) return bound;
  // A text equal to the primary text is skipped without a warning; equal parsed shortcuts with
  // different spellings are caught in the bind helpers.
  if (present(settings.hands_free_hotkey) && *settings.hands_free_hotkey != primary) {
    bind_hands_free(*settings.hands_free_hotkey, bindings);
  }
  if (present(settings.paste_last_hotkey) && *settings.paste_last_hotkey != primary) {
    bind_paste_last(*settings.paste_last_hotkey, bindings);
  }

  // The hooks, each only when a binding needs it.
  Result<void> keys_live = fail(AppError::other("keyboard hook not needed"));
  // A hook that no binding needs is removed, and its result keeps the failure above, so no slot
  // can count as live through it.
  if (bindings.keys.any()) {
    // The install waits up to hook_install_wait for the hook's installation report.
    keys_live = keyboard_.install(bindings.keys, context_.hook_install_wait);
  } else {
    keyboard_.remove();
  }
  Result<void> mouse_live = fail(AppError::other("mouse hook not needed"));
  if (bindings.mouse.any()) {
    mouse_live = mouse_.install(bindings.mouse, context_.hook_install_wait);
  } else {
    mouse_.remove();
  }

  // Bindings a hook serves are live only once that hook reports it is in place.
  const Result<void>& primary_hook = bindings.primary_on_keys ? keys_live : mouse_live;
  // Chooses the result of the hook that serves each slot; when the slot is on neither hook, the
  // chosen result is never read.
  const Result<void>& hands_free_hook = bindings.hands_free_on_keys ? keys_live : mouse_live;
  // A hands-free hook failure is reported but does not fail the apply; the hands-free flag just
  // stays false.
  if (bindings.hands_free_on_keys || bindings.hands_free_on_mouse) {
    if (hands_free_hook) {
      set_flags([](HotkeyStatus& status) { status.hands_free = true; });
    } else {
      // The hands-free hook flags are set only from a present hands-free text, so this dereference
      // has a value.
      report_registration_failure(HotkeyKind::HandsFree, *settings.hands_free_hotkey,
                                  fmt_app_error(hands_free_hook.error()));
    }
  }
  if (bindings.primary_on_keys || bindings.primary_on_mouse) {
    // A primary hook failure fails the whole apply, although the hands-free flag may already be
    // set and registered shortcuts stay listed.
    if (!primary_hook) {
      return fail(AppError::other(
          fmt::format("primary hotkey '{}': {}", primary, fmt_app_error(primary_hook.error()))));
    }
    set_flags([](HotkeyStatus& status) { status.primary = true; });
  }
  return {};
}

Result<void> Hotkeys::bind_primary(const std::string& text, bool toggle, Bindings& bindings) {
  // The order matters: a mouse button first, then a modifier-only chord, and only then a facility
  // shortcut.
  if (auto button = parse_mouse_button(text)) {
    bindings.mouse.primary = MouseBinding{*button, toggle};
    bindings.primary_on_mouse = true;
    return {};
  }
  if (auto chord = modifier_only_chord(text)) {
    bindings.keys.primary = chord;
    bindings.primary_on_keys = true;
    return {};
  }
  auto shortcut = parse_shortcut(text, hotkey_label(HotkeyKind::Primary));
  if (!shortcut) return fail(AppError::other(shortcut.error()));
  // A shortcut the facility accepts is kept in primary_shortcut for the collision checks, and
  // primary_tap_latch marks it as a facility shortcut.
  auto registered = register_shortcut(*shortcut, HotkeyKind::Primary);
  if (registered) {
    bindings.primary_shortcut = *shortcut;
    set_flags([](HotkeyStatus& status) {
      status.primary = true;
      status.primary_tap_latch = true;
    });
    return {};
  }
  const std::string error = fmt_app_error(registered.error());
  auto fallback = register_with_hook_fallback(HotkeyKind::Primary, text, error);
  // When neither the facility nor the hook fallback can serve the primary, the facility's own
  // error is returned.
  if (!fallback) return fail(registered.error());
  bindings.keys.primary = fallback;
  bindings.primary_on_keys = true;
  return {};
}

void Hotkeys::bind_hands_free(const std::string& text, Bindings& bindings) {
  if (auto button = parse_mouse_button(text)) {
    // The hands-free mouse binding always passes true as its second value, whatever the hotkey
    // mode, while the primary passes toggle.
    bindings.mouse.hands_free = MouseBinding{*button, true};
    bindings.hands_free_on_mouse = true;
  } else if (auto chord = modifier_only_chord(text)) {
    bindings.keys.hands_free = chord;
    bindings.hands_free_on_keys = true;
  } else if (auto shortcut = parse_shortcut(text, hotkey_label(HotkeyKind::HandsFree)); !shortcut) {
    spdlog::warn("hands-free hotkey parse failed: {}", shortcut.error());
  } else if (bindings.primary_shortcut && *bindings.primary_shortcut == *shortcut) {
    spdlog::warn("hands-free hotkey collides with primary, skipping");
  } else if (auto registered = register_shortcut(*shortcut, HotkeyKind::HandsFree); registered) {
    set_flags([](HotkeyStatus& status) { status.hands_free = true; });
  } else if (auto fallback = register_with_hook_fallback(HotkeyKind::HandsFree, text,
                                                         fmt_app_error(registered.error()))) {
    bindings.keys.hands_free = fallback;
    bindings.hands_free_on_keys = true;
  }
}

// Unlike the other slots there is no mouse or hook route, so a refused shortcut is only reported
// and its flag stays false.
void Hotkeys::bind_paste_last(const std::string& text, const Bindings& bindings) {
  // Only ever a facility shortcut.
  if (auto shortcut = parse_shortcut(text, hotkey_label(HotkeyKind::PasteLast)); !shortcut) {
    spdlog::warn("paste-last hotkey parse failed: {}", shortcut.error());
  } else if (bindings.primary_shortcut && *bindings.primary_shortcut == *shortcut) {
    spdlog::warn("paste-last hotkey collides with primary, skipping");
  } else if (auto registered = register_shortcut(*shortcut, HotkeyKind::PasteLast); registered) {
    set_flags([](HotkeyStatus& status) { status.paste_last = true; });
  } else {
    report_registration_failure(HotkeyKind::PasteLast, text, fmt_app_error(registered.error()));
  }
}

// The list is emptied even when some unregistrations fail, so each re-application starts from an
// empty list.
void Hotkeys::unregister_listed() {
  std::lock_guard lock(list_mutex_);
  for (const auto& shortcut : registered_) {
    (void)context_.shortcuts->unregister_shortcut(shortcut);  // a failure is ignored
  }
  registered_.clear();
}

// Unregistering first lets apply_hotkeys register the same combinations again.
Result<void> Hotkeys::reapply_hotkeys() {
  unregister_listed();
  return apply_hotkeys();
}

Result<void> Hotkeys::apply_hotkeys_locked() {
  // ApplyLock has lock and unlock, so lock_guard waits here with no bound, unlike pause and
  // resume.
  std::lock_guard lock(apply_mutex_);
  return reapply_hotkeys();
}

void Hotkeys::pause_hotkeys() {
  // Gives up after control_wait instead of blocking behind a long apply; the pause then does not
  // happen at all.
  if (!apply_mutex_.try_lock_for(*context_.waits, context_.control_wait)) {
    spdlog::warn("pause hotkeys: a hotkey change is still running; not paused");
    return;
  }
  // adopt_lock hands the already-taken apply lock to the guard, so every return below releases it.
  std::lock_guard apply(apply_mutex_, std::adopt_lock);
  std::lock_guard pause(pause_mutex_);
  // A second pause returns here, before the listed shortcuts would be unregistered again.
  if (paused_) return;
  std::lock_guard list(list_mutex_);
  for (const auto& shortcut : registered_) {
    // A failure is ignored; the list stays for the next re-application to empty.
    (void)context_.shortcuts->unregister_shortcut(shortcut);
  }
  // The hook threads keep running; with nothing bound they match nothing and swallow nothing.
  keyboard_.configure(KeyboardBindings{});
  mouse_.configure(MouseBindings{});
  // Set while the apply, pause and list locks are all held, in the order the header gives.
  paused_ = true;
  spdlog::info("hotkeys paused");
}

void Hotkeys::resume_hotkeys() {
  if (!apply_mutex_.try_lock_for(*context_.waits, context_.control_wait)) {
    spdlog::warn("resume hotkeys: a hotkey change is still running; not resumed");
    return;
  }
  std::lock_guard apply(apply_mutex_, std::adopt_lock);
  {
    std::lock_guard pause(pause_mutex_);
    // Resuming without a pause does nothing.
    if (!paused_) return;
    // The paused mark clears before the re-application, so a failed resume still leaves the
    // hotkeys unpaused, with the status flags showing what works.
    paused_ = false;
  }
  // reapply_hotkeys unregisters the shortcuts the pause left listed, then binds afresh from the
  // current settings.
  if (auto reapplied = reapply_hotkeys(); reapplied) {
    spdlog::info("hotkeys resumed");
  } else {
    spdlog::warn("resume hotkeys failed: {}", fmt_app_error(reapplied.error()));
  }
}

}  // namespace sorv_lib::desktop
