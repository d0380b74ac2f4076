// Hotkey texts as the settings store them ("Ctrl+Space", "Ctrl+Shift", "Mouse4") and the pure
// functions that read them: normalisation for the global-shortcut facility, the chord grammar
// of the keyboard hook, the mouse-button names of the mouse hook, the combinations the
// desktop keeps for itself, and the localized display label. Also the small types the
// handler, the hooks and the registration pass between them. No state, no locks, no threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/global_shortcuts.h"
#include "platform/key_codes.h"

namespace sorv_lib::desktop {

// Which binding an event belongs to.
enum class HotkeyKind { Primary, HandsFree, PasteLast };
// "Primary", "HandsFree", "PasteLast".
const char* hotkey_kind_debug_name(HotkeyKind kind);
// "primary", "hands_free", "paste_last": telemetry and status.
const char* hotkey_slot_name(HotkeyKind kind);
// "primary", "hands-free", "paste-last": parse messages.
const char* hotkey_label(HotkeyKind kind);

// The modifiers of a chord; left and right keys are not told apart. Equality is exact.
struct ModCombo {
  bool ctrl = false;
  bool win = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const ModCombo&) const = default;
};

// A combination for the keyboard hook: modifiers and at most one other key.
struct Chord {
  ModCombo mods;
  std::optional<platform::vk::Code> key;  // none: a modifier-only chord
  bool operator==(const Chord&) const = default;
};

// How a hook binding fires (see hooks.h).
enum class ChordTrigger { Hold, Tap };

enum class MouseButton { Middle, X1, X2 };
const char* mouse_button_debug_name(MouseButton button);

// Trims white space; "WIN", "META" and "WINDOWS" (any case) become "Super"; anything else
// is returned trimmed, in its own case.
std::string normalize_key_name(std::string_view token);
// Every "+"-separated piece through normalize_key_name, joined by "+" again. Empty pieces
// stay, so a doubled separator stays doubled.
std::string split_hotkey(std::string_view text);

// The facility's shortcut for a hotkey text, or the error
// "{label} hotkey parse '{text as configured}': {the facility's message}".
std::expected<platform::Shortcut, std::string> parse_shortcut(std::string_view text,
                                                              std::string_view label);

// The keyboard hook's chord grammar; none when the text is no usable chord.
std::optional<Chord> parse_chord(std::string_view text);
// "Mouse3"/"MouseMiddle"/"MiddleMouse", "Mouse4"/"XButton1", "Mouse5"/"XButton2" (trimmed,
// any case, the whole text); none otherwise.
std::optional<MouseButton> parse_mouse_button(std::string_view text);

// True when the normalised text is exactly one of the combinations the desktop keeps:
// "Super+Space", "Ctrl+Super+Space", "Shift+Super+Space", "Ctrl+Alt+Space" (case-sensitive).
bool is_os_reserved_hotkey(std::string_view text);

// Each "+"-separated piece, trimmed, replaced by the word of the UI language ("de", "fr",
// "pt") where it has one; joined by "+".
std::string localize_key_names(std::string_view text, std::string_view language);
// The label shown to the user for a hotkey text.
std::string hotkey_display_label(std::string_view text, std::string_view language);

// Debug texts for log lines: "Ctrl+Shift", "Ctrl+Space"; with the trigger "Ctrl+Space Hold";
// "None" for no binding.
std::string chord_debug(const Chord& chord);
std::string binding_debug(const std::optional<Chord>& chord, ChordTrigger trigger);

}  // namespace sorv_lib::desktop
