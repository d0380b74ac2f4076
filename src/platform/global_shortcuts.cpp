/*
 * Turns shortcut texts of the facility's grammar into a Shortcut of modifier flags and one key
 * code, and turns a Shortcut back into canonical text. parse_facility_shortcut splits the text on
 * "+" and hands every piece but the last to apply_modifier. It hands the last piece to key_code,
 * which tries single letters and digits, then the numbered F and Numpad keys, then the kNamedKeys
 * table. key_name walks the same ranges and table in the other direction.
 */
#include "platform/global_shortcuts.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::platform {

namespace {

// name is compared through eq_ignore_ascii_case, so the table needs one entry per alias, not per
// case.
struct NamedKey {
  std::string_view name;  // canonical spelling; matched without regard to ASCII case
  vk::Code code;
};

// Every named key of the grammar; the first spelling of a code is its canonical name.
constexpr std::array kNamedKeys = {
    NamedKey{"Space", vk::kSpace},
    NamedKey{"Enter", vk::kReturn},
    NamedKey{"Return", vk::kReturn},
    NamedKey{"Tab", vk::kTab},
    NamedKey{"Escape", vk::kEscape},
    NamedKey{"Esc", vk::kEscape},
    NamedKey{"Backspace", vk::kBackspace},
    NamedKey{"Delete", vk::kDelete},
    NamedKey{"Del", vk::kDelete},
    NamedKey{"Insert", vk::kInsert},
    NamedKey{"Ins", vk::kInsert},
    NamedKey{"Home", vk::kHome},
    NamedKey{"End", vk::kEnd},
    NamedKey{"PageUp", vk::kPageUp},
    NamedKey{"PageDown", vk::kPageDown},
    NamedKey{"Up", vk::kUp},
    NamedKey{"ArrowUp", vk::kUp},
    NamedKey{"Down", vk::kDown},
    NamedKey{"ArrowDown", vk::kDown},
    NamedKey{"Left", vk::kLeft},
    NamedKey{"ArrowLeft", vk::kLeft},
    NamedKey{"Right", vk::kRight},
    NamedKey{"ArrowRight", vk::kRight},
    NamedKey{"PrintScreen", vk::kPrintScreen},
    NamedKey{"Pause", vk::kPause},
    NamedKey{"CapsLock", vk::kCapsLock},
    NamedKey{"NumLock", vk::kNumLock},
    NamedKey{"ScrollLock", vk::kScrollLock},
    NamedKey{"ContextMenu", vk::kMenu},
    NamedKey{"NumpadMultiply", vk::kNumpadMultiply},
    NamedKey{"NumpadAdd", vk::kNumpadAdd},
    NamedKey{"NumpadSubtract", vk::kNumpadSubtract},
    NamedKey{"NumpadDecimal", vk::kNumpadDecimal},
    NamedKey{"NumpadDivide", vk::kNumpadDivide},
    NamedKey{"AudioVolumeMute", vk::kVolumeMute},
    NamedKey{"AudioVolumeDown", vk::kVolumeDown},
    NamedKey{"AudioVolumeUp", vk::kVolumeUp},
    NamedKey{"MediaTrackNext", vk::kMediaNext},
    NamedKey{"MediaTrackPrevious", vk::kMediaPrevious},
    NamedKey{"MediaStop", vk::kMediaStop},
    NamedKey{"MediaPlayPause", vk::kMediaPlayPause},
    NamedKey{";", vk::kSemicolon},
    NamedKey{":", vk::kSemicolon},
    NamedKey{"=", vk::kEqual},
    NamedKey{",", vk::kComma},
    NamedKey{"<", vk::kComma},
    NamedKey{"-", vk::kMinus},
    NamedKey{"_", vk::kMinus},
    NamedKey{".", vk::kPeriod},
    NamedKey{">", vk::kPeriod},
    NamedKey{"/", vk::kSlash},
    NamedKey{"?", vk::kSlash},
    NamedKey{"`", vk::kGrave},
    NamedKey{"~", vk::kGrave},
    NamedKey{"[", vk::kBracketLeft},
    NamedKey{"{", vk::kBracketLeft},
    NamedKey{"\\", vk::kBackslash},
    NamedKey{"|", vk::kBackslash},
    NamedKey{"]", vk::kBracketRight},
    NamedKey{"}", vk::kBracketRight},
    NamedKey{"'", vk::kApostrophe},
    NamedKey{"\"", vk::kApostrophe},
};

// Sets the flag a modifier name stands for; false when the piece names none.
bool apply_modifier(std::string_view piece, ShortcutMods& mods) {
  // The number is the flag a name sets, as the switch reads it: 0 ctrl, 1 shift, 2 alt, 3 super.
  static constexpr std::array<std::pair<std::string_view, int>, 11> kModifiers = {{
      {"Ctrl", 0},
      {"Control", 0},
      {"Shift", 1},
      {"Alt", 2},
      {"Option", 2},
      {"Super", 3},
      {"Win", 3},
      {"Windows", 3},
      {"Meta", 3},
      {"Cmd", 3},
      {"Command", 3},
  }};
  for (const auto& [name, flag] : kModifiers) {
    if (!eq_ignore_ascii_case(piece, name)) continue;
    // Setting a flag already set changes nothing, so "Ctrl+Control+A" is Ctrl+A.
    switch (flag) {
      case 0:
        mods.ctrl = true;
        break;
      case 1:
        mods.shift = true;
        break;
      case 2:
        mods.alt = true;
        break;
      default:
        mods.super = true;
        break;
    }
    return true;
  }
  return false;
}

// Maps prefix plus decimal number onto consecutive codes from `base`. Example: "F09" with prefix
// "F" and range 1 to 24 gives 9 and the code kF1 + 8.
std::optional<vk::Code> numbered_key(std::string_view piece, std::string_view prefix, int first,
                                     int last, vk::Code base) {
  // The prefix alone, such as "F" or "Numpad", is no numbered key; the prefix matches in any case.
  if (piece.size() <= prefix.size() ||
      !eq_ignore_ascii_case(piece.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  const std::string_view digits = piece.substr(prefix.size());
  int number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars must use up every character, so "F1x" is refused; it takes no "+" sign, and a "-"
  // gives a negative number that the range check refuses.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (number < first || number > last) return std::nullopt;
  return static_cast<vk::Code>(base + number - first);
}

std::optional<vk::Code> key_code(std::string_view piece) {
  if (piece.size() == 1) {
    const char c = piece[0];
    // Letters and digits have codes equal to their uppercase ASCII values, so "a" and "A" both
    // give 'A'.
    if (c >= 'a' && c <= 'z') return static_cast<vk::Code>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<vk::Code>(c);
  }
  // Only a digit in second place sends the piece to the F-key check; a single "F" was taken as a
  // letter above.
  if (piece.size() >= 2 && piece[1] >= '0' && piece[1] <= '9') {
    if (auto f = numbered_key(piece, "F", 1, 24, vk::kF1)) return f;
  }
  // "NumpadAdd" fails the number parse here and is found in the named table.
  if (auto pad = numbered_key(piece, "Numpad", 0, 9, vk::kNumpad0)) return pad;
  for (const auto& key : kNamedKeys) {
    if (eq_ignore_ascii_case(piece, key.name)) return key.code;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, std::string> parse_facility_shortcut(std::string_view text) {
  // A text of only blanks is refused here; a blank piece inside the text is caught below as an
  // empty key name.
  if (trim_ascii_blanks(text).empty()) return std::unexpected("empty shortcut");
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Splits on every "+" and keeps empty pieces: "Ctrl++A" gives "Ctrl", "" and "A". Each piece is
  // trimmed, so "ctrl + a" reads as Ctrl+A.
  while (true) {
    const auto plus = text.find('+', start);
    pieces.push_back(trim_ascii_blanks(
        text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  // Every piece but the last must be a modifier; pieces always holds at least one entry, since the
  // loop pushes before it can break.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) return std::unexpected("empty key name");
    if (!apply_modifier(pieces[i], shortcut.mods)) {
      return std::unexpected(fmt::format("'{}' is not a modifier", pieces[i]));
    }
  }
  const std::string_view last = pieces.back();
  if (last.empty()) return std::unexpected("empty key name");
  // A throwaway set of flags: apply_modifier only tells whether the last piece is a modifier, so
  // "Ctrl+Shift" gets the modifier error, not "unknown key".
  ShortcutMods ignored;
  if (apply_modifier(last, ignored)) {
    return std::unexpected(fmt::format("'{}' is a modifier, not a key", last));
  }
  auto code = key_code(last);
  if (!code) return std::unexpected(fmt::format("unknown key '{}'", last));
  shortcut.key = *code;
  return shortcut;
}

std::string key_name(vk::Code key) {
  if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) {
    return std::string(1, static_cast<char>(key));
  }
  // kF1 + 23 is F24, the upper end numbered_key accepts.
  if (key >= vk::kF1 && key <= vk::kF1 + 23) return fmt::format("F{}", key - vk::kF1 + 1);
  if (key >= vk::kNumpad0 && key <= vk::kNumpad0 + 9) {
    return fmt::format("Numpad{}", key - vk::kNumpad0);
  }
  // Linear scan, so the first entry with the code gives its canonical spelling, "Enter" rather
  // than "Return".
  for (const auto& named : kNamedKeys) {
    if (named.code == key) return std::string(named.name);
  }
  return "?";
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  // Modifiers always come out in the order Ctrl, Alt, Shift, Super, whatever order the parsed text
  // had.
  if (shortcut.mods.ctrl) text += "Ctrl+";
  if (shortcut.mods.alt) text += "Alt+";
  if (shortcut.mods.shift) text += "Shift+";
  if (shortcut.mods.super) text += "Super+";
  return text + key_name(shortcut.key);
}

}  // namespace sorv_lib::platform
