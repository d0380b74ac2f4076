// The desktop's global-shortcut facility: a key combination bound for the whole desktop,
// whatever window has the focus, with a handler told of every press and release. On X11 this
// is a passive key grab on the root window (src/platform/linux/x11_global_shortcuts.cpp); the
// double for tests is src/platform/memory/memory_global_shortcuts.h.
//
// The facility reads its shortcut texts with the grammar below (ours: X11 has no text form of
// a shortcut). Pieces are split on "+", trimmed of blanks and compared without regard to ASCII
// case; modifiers come first, then exactly one main key:
//
//   shortcut = { modifier "+" } key
//   modifier = "Ctrl" | "Control" | "Shift" | "Alt" | "Option"
//            | "Super" | "Win" | "Windows" | "Meta" | "Cmd" | "Command"
//              (a modifier named twice counts once)
//   key      = a letter A-Z | a digit 0-9 | "F1" to "F24" (leading zeros allowed)
//            | "Space" | "Enter" | "Return" | "Tab" | "Esc" | "Escape" | "Backspace"
//            | "Del" | "Delete" | "Ins" | "Insert" | "Home" | "End" | "PageUp" | "PageDown"
//            | "Up" | "ArrowUp" | "Down" | "ArrowDown" | "Left" | "ArrowLeft"
//            | "Right" | "ArrowRight" | "PrintScreen" | "Pause" | "CapsLock" | "NumLock"
//            | "ScrollLock" | "ContextMenu" | "Numpad0" to "Numpad9" | "NumpadMultiply"
//            | "NumpadAdd" | "NumpadSubtract" | "NumpadDecimal" | "NumpadDivide"
//            | "AudioVolumeMute" | "AudioVolumeDown" | "AudioVolumeUp" | "MediaTrackNext"
//            | "MediaTrackPrevious" | "MediaStop" | "MediaPlayPause"
//            | one of ; : = , < - _ . > / ? ` ~ [ { \ | ] } ' "  (a character and its shifted
//              form name the same key)
//
// Its error texts:
//   "empty shortcut"                      the text is empty or blank
//   "empty key name"                      a piece is empty ("Ctrl++A", "Ctrl+")
//   "'{piece}' is not a modifier"         a piece before the last is no modifier ("Ctrl+A+B")
//   "'{piece}' is a modifier, not a key"  the last piece is a modifier ("Ctrl", "Ctrl+Shift")
//   "unknown key '{piece}'"               the last piece names no key ("Ctrl+Bogus")
// and of registration: "{shortcut} is already registered by another program" when another
// client holds the combination, "{shortcut} is already registered" when this program does,
// "no key for {shortcut} on this keyboard" when the keyboard map lacks the key, "cannot grab
// {shortcut}: {X error text}" for any other refusal; of unregistration: "{shortcut} is not
// registered".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ground/error.h"
#include "platform/key_codes.h"

namespace sorv_lib::platform {

struct ShortcutMods {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  bool operator==(const ShortcutMods&) const = default;
};

// One combination of the facility: modifiers and one main key.
struct Shortcut {
  ShortcutMods mods;
  vk::Code key = vk::kUnknown;
  bool operator==(const Shortcut&) const = default;
};

// Reads a shortcut text with the grammar above; the error is one of the texts above.
std::expected<Shortcut, std::string> parse_facility_shortcut(std::string_view text);
// The canonical text: "Ctrl+Alt+Shift+Super+Key", e.g. "Ctrl+Space", "Shift+Alt+Z" reads
// back as "Alt+Shift+Z".
std::string shortcut_text(const Shortcut& shortcut);
// The canonical name of a key of the grammar ("Space", "F9", "A", ";"); "?" for others.
std::string key_name(vk::Code key);

// Called for every press (key repeats included) and every release of a bound combination.
using ShortcutHandler = std::function<void(bool pressed)>;

// Thread-safe. Handlers run on the facility's own thread, one at a time; a handler must
// return quickly and may call back into the facility.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Binds the combination for the whole desktop. The error's text contains
  // "already registered" when the combination is held already.
  virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Unbinds it; a release of a key held at that moment still reaches the old handler.
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
};

// The facility of the X display named by $DISPLAY; an error without one.
Result<std::shared_ptr<GlobalShortcuts>> make_x11_global_shortcuts();

}  // namespace sorv_lib::platform
