/*
 * Reads hotkey texts and turns them back into text. split_plus cuts a text at every '+', and the
 * public functions send the pieces down one of two paths: normalisation for the global-shortcut
 * facility (split_hotkey, then parse_shortcut), or the keyboard hook's chord grammar (parse_chord
 * through chord_modifier and chord_key). The name functions map each enum value to a fixed text.
 * The display and debug texts rebuild a "+"-joined label from the pieces or from a Chord. Nothing
 * here keeps state between calls.
 */
#include "desktop/hotkey_binding.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::desktop {

namespace vk = platform::vk;

namespace {

// Always returns at least one piece, and empty pieces are kept: "" gives one empty piece, and
// "Ctrl++A" gives "Ctrl", "", "A". A trailing '+' leaves a final empty piece.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

// Sets the modifier a piece (3 to 7 characters, upper case) names; false when none.
bool chord_modifier(const std::string& piece, ModCombo& mods) {
  // Every accepted name is 3 to 7 characters long (ALT up to CONTROL and COMMAND), so other sizes
  // are rejected before any comparison. A repeated modifier only sets its flag again, so
  // "Ctrl+Ctrl+Shift" reads like "Ctrl+Shift".
  if (piece.size() < 3 || piece.size() > 7) return false;
  if (piece == "CTRL" || piece == "CONTROL") {
    mods.ctrl = true;
  } else if (piece == "SHIFT") {
    mods.shift = true;
  } else if (piece == "ALT" || piece == "OPTION") {
    mods.alt = true;
  } else if (piece == "WIN" || piece == "CMD" || piece == "META" || piece == "SUPER" ||
             piece == "COMMAND") {
    mods.win = true;
  } else {
    return false;
  }
  return true;
}

// The virtual key of a chord's key piece (upper case); none when the grammar has no such key.
std::optional<vk::Code> chord_key(const std::string& piece) {
  // A single letter or digit uses its own character code as the virtual key; other single
  // characters fall through to the table.
  if (piece.size() == 1) {
    const char c = piece[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<vk::Code>(c);
  }
  // Every piece of two or more characters that starts with 'F' is decided here. "F1" to "F24" map
  // to consecutive codes from kF1, so "F5" gives kF1 + 4. "F0", "F25", "F5X" and "F-1" give none.
  if (piece.size() >= 2 && piece[0] == 'F') {
    int number = 0;
    const char* begin = piece.data() + 1;
    const char* end = piece.data() + piece.size();
    auto [stop, ec] = std::from_chars(begin, end, number);
    if (ec == std::errc() && stop == end && number >= 1 && number <= 24) {
      return static_cast<vk::Code>(vk::kF1 + number - 1);
    }
    return std::nullopt;
  }
  // Matched exactly after upper-casing. A shifted and an unshifted symbol share one key, so "<"
  // and "," both give kComma.
  static constexpr std::pair<std::string_view, vk::Code> kNames[] = {
      {"SPACE", vk::kSpace},
      {"ENTER", vk::kReturn},
      {"RETURN", vk::kReturn},
      {"TAB", vk::kTab},
      {"ESC", vk::kEscape},
      {"ESCAPE", vk::kEscape},
      {"BACKSPACE", vk::kBackspace},
      {"DEL", vk::kDelete},
      {"DELETE", vk::kDelete},
      {"INS", vk::kInsert},
      {"INSERT", vk::kInsert},
      {"HOME", vk::kHome},
      {"END", vk::kEnd},
      {"PAGEUP", vk::kPageUp},
      {"PAGEDOWN", vk::kPageDown},
      {"UP", vk::kUp},
      {"ARROWUP", vk::kUp},
      {"DOWN", vk::kDown},
      {"ARROWDOWN", vk::kDown},
      {"LEFT", vk::kLeft},
      {"ARROWLEFT", vk::kLeft},
      {"RIGHT", vk::kRight},
      {"ARROWRIGHT", vk::kRight},
      {";", vk::kSemicolon},
      {":", vk::kSemicolon},
      {"=", vk::kEqual},
      {",", vk::kComma},
      {"<", vk::kComma},
      {"-", vk::kMinus},
      {"_", vk::kMinus},
      {".", vk::kPeriod},
      {">", vk::kPeriod},
      {"/", vk::kSlash},
      {"?", vk::kSlash},
      {"`", vk::kGrave},
      {"~", vk::kGrave},
      {"[", vk::kBracketLeft},
      {"{", vk::kBracketLeft},
      {"\\", vk::kBackslash},
      {"|", vk::kBackslash},
      {"]", vk::kBracketRight},
      {"}", vk::kBracketRight},
      {"'", vk::kApostrophe},
      {"\"", vk::kApostrophe},
  };
  for (const auto& [name, code] : kNames) {
    if (piece == name) return code;
  }
  return std::nullopt;
}

// Always in the order Ctrl, Win, Alt, Shift, whatever order the chord was written in; empty when
// no modifier is set.
std::string mods_text(const ModCombo& mods) {
  std::string text;
  auto add = [&](std::string_view name) {
    if (!text.empty()) text += '+';
    text += name;
  };
  if (mods.ctrl) add("Ctrl");
  if (mods.win) add("Win");
  if (mods.alt) add("Alt");
  if (mods.shift) add("Shift");
  return text;
}

}  // namespace

const char* hotkey_kind_debug_name(HotkeyKind kind) {
  switch (kind) {
    case HotkeyKind::Primary:
      return "Primary";
    case HotkeyKind::HandsFree:
      return "HandsFree";
    case HotkeyKind::PasteLast:
      return "PasteLast";
  }
  // Reached only for a value outside the enumerators. Like the other name functions, it then falls
  // back to the first enumerator's text.
  return "Primary";
}

const char* hotkey_slot_name(HotkeyKind kind) {
  switch (kind) {
    case HotkeyKind::Primary:
      return "primary";
    case HotkeyKind::HandsFree:
      return "hands_free";
    case HotkeyKind::PasteLast:
      return "paste_last";
  }
  return "primary";
}

const char* hotkey_label(HotkeyKind kind) {
  switch (kind) {
    case HotkeyKind::Primary:
      return "primary";
    case HotkeyKind::HandsFree:
      return "hands-free";
    case HotkeyKind::PasteLast:
      return "paste-last";
  }
  return "primary";
}

const char* mouse_button_debug_name(MouseButton button) {
  switch (button) {
    case MouseButton::Middle:
      return "Middle";
    case MouseButton::X1:
      return "X1";
    case MouseButton::X2:
      return "X2";
  }
  return "Middle";
}

// The upper-cased copy is used only for the comparison, so other names keep the user's case: "
// ctrl " gives "ctrl".
std::string normalize_key_name(std::string_view token) {
  const std::string_view trimmed = trim_ascii_blanks(token);
  const std::string upper = ascii_uppercase(trimmed);
  if (upper == "WIN" || upper == "META" || upper == "WINDOWS") return "Super";
  return std::string(trimmed);
}

// Example: "win + a" splits into "win " and " a", which become "Super" and "a", joined as
// "Super+a".
std::string split_hotkey(std::string_view text) {
  std::string joined;
  bool first = true;
  for (auto piece : split_plus(text)) {
    if (!first) joined += '+';
    joined += normalize_key_name(piece);
    first = false;
  }
  return joined;
}

std::expected<platform::Shortcut, std::string> parse_shortcut(std::string_view text,
                                                              std::string_view label) {
  // The facility parses the normalised text, but the error quotes the text as it was given.
  auto parsed = platform::parse_facility_shortcut(split_hotkey(text));
  if (!parsed) {
    return std::unexpected(fmt::format("{} hotkey parse '{}': {}", label, text, parsed.error()));
  }
  return *parsed;
}

// Modifiers may come in any order and be repeated. The order is checked modifier first, so "CTRL"
// never reaches chord_key.
std::optional<Chord> parse_chord(std::string_view text) {
  Chord chord;
  for (auto raw : split_plus(text)) {
    const std::string piece = ascii_uppercase(trim_ascii_blanks(raw));
    // An empty piece rejects the whole text; this covers a blank text and a doubled or trailing
    // '+'.
    if (piece.empty()) return std::nullopt;
    if (chord_modifier(piece, chord.mods)) continue;
    // A second non-modifier key rejects the text: "A+B" gives none.
    if (chord.key) return std::nullopt;  // one key at most
    auto key = chord_key(piece);
    if (!key) return std::nullopt;
    chord.key = *key;
  }
  // A chord with a key needs no modifier, so "F9" alone is a chord.
  if (chord.key) return chord;
  // Each bool counts as 0 or 1. A modifier-only chord needs two or more modifiers: "Ctrl+Shift" is
  // accepted, while "Ctrl" alone gives none.
  const int modifiers = chord.mods.ctrl + chord.mods.win + chord.mods.alt + chord.mods.shift;
  if (modifiers < 2) return std::nullopt;
  return chord;
}

std::optional<MouseButton> parse_mouse_button(std::string_view text) {
  // The whole trimmed text must match, so "Mouse 4" gives none.
  const std::string name = ascii_uppercase(trim_ascii_blanks(text));
  if (name == "MOUSE3" || name == "MOUSEMIDDLE" || name == "MIDDLEMOUSE")
    return MouseButton::Middle;
  if (name == "MOUSE4" || name == "XBUTTON1") return MouseButton::X1;
  if (name == "MOUSE5" || name == "XBUTTON2") return MouseButton::X2;
  return std::nullopt;
}

bool is_os_reserved_hotkey(std::string_view text) {
  // The comparison is made after normalisation, so "Win+Space" and " meta + Space" match.
  // "win+space" becomes "Super+space" and does not match, and neither does "Alt+Ctrl+Space".
  const std::string normalized = split_hotkey(text);
  return normalized == "Super+Space" || normalized == "Ctrl+Super+Space" ||
         normalized == "Shift+Super+Space" || normalized == "Ctrl+Alt+Space";
}

// A piece is replaced only when the language and the lower-cased trimmed piece both match an
// entry; the first match wins. Other pieces stay trimmed, in their own case. With "de", "ctrl +
// Space" gives "Strg+Leertaste"; with an unknown language only the trimming applies.
std::string localize_key_names(std::string_view text, std::string_view language) {
  struct Word {
    std::string_view language;
    std::string_view piece;  // lower case
    std::string_view word;
  };
  static constexpr Word kWords[] = {
      {"de", "esc", "Esc"},       {"de", "escape", "Esc"},     {"de", "ctrl", "Strg"},
      {"de", "control", "Strg"},  {"de", "shift", "Umschalt"}, {"de", "space", "Leertaste"},
      {"de", "enter", "Eingabe"}, {"fr", "esc", "Échap"},      {"fr", "escape", "Échap"},
      {"fr", "shift", "Maj"},     {"fr", "space", "Espace"},   {"fr", "enter", "Entrée"},
      {"pt", "space", "Espaço"},
  };
  std::string label;
  bool first = true;
  for (auto raw : split_plus(text)) {
    if (!first) label += '+';
    first = false;
    const std::string_view piece = trim_ascii_blanks(raw);
    const std::string lower = ascii_lowercase(piece);
    std::string_view shown = piece;
    for (const auto& word : kWords) {
      if (word.language == language && word.piece == lower) {
        shown = word.word;
        break;
      }
    }
    label += shown;
  }
  return label;
}

std::string hotkey_display_label(std::string_view text, std::string_view language) {
  return localize_key_names(text, language);
}

// Example: Ctrl and Shift with no key give "Ctrl+Shift"; a key's name from platform::key_name is
// added after the modifiers.
std::string chord_debug(const Chord& chord) {
  std::string text = mods_text(chord.mods);
  if (chord.key) {
    if (!text.empty()) text += '+';
    text += platform::key_name(*chord.key);
  }
  return text;
}

std::string binding_debug(const std::optional<Chord>& chord, ChordTrigger trigger) {
  if (!chord) return "None";
  return chord_debug(*chord) + (trigger == ChordTrigger::Hold ? " Hold" : " Tap");
}

}  // namespace sorv_lib::desktop
