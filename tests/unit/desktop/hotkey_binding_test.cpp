// Hotkey texts: the chord grammar, mouse names, reserved combinations, the facility's own
// grammar through parse_shortcut, and the localized labels.
#include "desktop/hotkey_binding.h"

#include <gtest/gtest.h>

namespace sorv_lib::desktop {
namespace {

namespace vk = platform::vk;

// Table-driven checks of the functions that read and label hotkey texts. parse_chord and
// parse_shortcut implement two different grammars over the same texts, and both are covered. Each
// row pairs an input with the exact expected result, and a loop compares them, streaming the input
// so a failure names its row. mods fills a ModCombo positionally as ctrl, win, alt, shift, which
// is the order the expected chords below depend on.
ModCombo mods(bool ctrl, bool win, bool alt, bool shift) {
  return {ctrl, win, alt, shift};
}

// One row of the chord table; a nullopt chord means the text must be rejected.
struct ChordCase {
  const char* text;
  std::optional<Chord> chord;
};

TEST(ParseChordTest, Grammar) {
  // The empty ModCombo is what a lone key such as 'F9' parses to.
  const ModCombo none{};
  const ModCombo ctrl = mods(true, false, false, false);
  const ModCombo ctrl_shift = mods(true, false, false, true);
  // Rows not covered by the inline comments: Control, Option, Cmd, Super and Meta are aliases that
  // fold into the four flags. A letter key is stored upper-cased, so 'a+ctrl' gives 'A'. Function
  // keys run from F1 to F24, and leading zeros are allowed, so 'F024' equals 'F24'. Shifted digits
  // such as '!' and '#' are rejected, as is 'Numpad1', which parse_shortcut accepts.
  const ChordCase cases[] = {
      // Modifier-only chords need two distinct modifiers, in any order and case.
      {"ctrl + shift", Chord{ctrl_shift, std::nullopt}},
      {"Shift+Ctrl", Chord{ctrl_shift, std::nullopt}},
      {"Control+Option", Chord{mods(true, false, true, false), std::nullopt}},
      {"Cmd+Alt", Chord{mods(false, true, true, false), std::nullopt}},
      {"Super+Meta+Shift", Chord{mods(false, true, false, true), std::nullopt}},
      {"Ctrl", std::nullopt},
      {"Ctrl+Ctrl", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // A key alone or with any modifiers; modifiers may follow the key.
      {"F9", Chord{none, 0x78}},
      {"f1", Chord{none, vk::kF1}},
      {"F24", Chord{none, 0x87}},
      {"F024", Chord{none, 0x87}},
      {"Ctrl+F0", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+A", Chord{ctrl, 'A'}},
      {"a+ctrl", Chord{ctrl, 'A'}},
      {"Ctrl+7", Chord{ctrl, '7'}},
      {"Ctrl+Space", Chord{ctrl, vk::kSpace}},
      {"COMMAND+return", Chord{mods(false, true, false, false), vk::kReturn}},
      {"Ctrl+Esc", Chord{ctrl, vk::kEscape}},
      {"Ctrl+PageDown", Chord{ctrl, vk::kPageDown}},
      {"Ctrl+ArrowLeft", Chord{ctrl, vk::kLeft}},
      {"Ctrl+Backspace", Chord{ctrl, vk::kBackspace}},
      {"Ctrl+Ins", Chord{ctrl, vk::kInsert}},
      // Punctuation and its shifted form name the same key.
      {"Ctrl+;", Chord{ctrl, 0xBA}},
      {"Ctrl+:", Chord{ctrl, 0xBA}},
      {"Ctrl+<", Chord{ctrl, 0xBC}},
      {"Ctrl+_", Chord{ctrl, 0xBD}},
      {"Ctrl+?", Chord{ctrl, 0xBF}},
      {"Ctrl+~", Chord{ctrl, 0xC0}},
      {"Ctrl+`", Chord{ctrl, 0xC0}},
      {"Ctrl+{", Chord{ctrl, 0xDB}},
      {"Ctrl+\\", Chord{ctrl, 0xDC}},
      {"Ctrl+|", Chord{ctrl, 0xDC}},
      {"Ctrl+}", Chord{ctrl, 0xDD}},
      {"Ctrl+\"", Chord{ctrl, 0xDE}},
      {"Ctrl+'", Chord{ctrl, 0xDE}},
      // Invalid: two keys, unknown keys, empty pieces.
      {"Ctrl+A+B", std::nullopt},
      {"Ctrl+Numpad1", std::nullopt},
      {"Ctrl+!", std::nullopt},
      {"Ctrl+#", std::nullopt},
      {"Ctrl+Space+", std::nullopt},
      {"+Ctrl+Space", std::nullopt},
      {"Ctrl++Space", std::nullopt},
      {"Ctrl+Bogus", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming c.text names the failing row; EXPECT_EQ alone would show only the two optionals.
    EXPECT_EQ(parse_chord(c.text), c.chord) << c.text;
  }
}

TEST(ParseMouseButtonTest, Names) {
  // Names are trimmed of surrounding whitespace, including tabs, and compared without regard to
  // case. Mouse3, Mouse4 and Mouse5 equal Middle, X1 and X2. A modifier, an inner space or a
  // number past 5 is rejected.
  const std::pair<const char*, std::optional<MouseButton>> cases[] = {
      {"Mouse3", MouseButton::Middle},
      {"mousemiddle", MouseButton::Middle},
      {"MiddleMouse", MouseButton::Middle},
      {"  xbutton1 ", MouseButton::X1},
      {" Mouse4\t", MouseButton::X1},
      {"MOUSE5", MouseButton::X2},
      {"XButton2", MouseButton::X2},
      {"Ctrl+Mouse4", std::nullopt},
      {"Mouse6", std::nullopt},
      {"", std::nullopt},
      {"Mouse 4", std::nullopt},
  };
  for (const auto& [text, button] : cases) EXPECT_EQ(parse_mouse_button(text), button) << text;
}

// normalize_key_name trims and maps the Win, Meta and Windows spellings to 'Super', but keeps the
// case of other names, so 'space' stays lower case. split_hotkey drops the spaces around plus
// signs and leaves empty pieces in place instead of rejecting them.
TEST(NormalizeTest, SplitHotkeyAndReservedCombinations) {
  EXPECT_EQ(normalize_key_name("  win "), "Super");
  EXPECT_EQ(normalize_key_name("Meta"), "Super");
  EXPECT_EQ(normalize_key_name("WINDOWS"), "Super");
  EXPECT_EQ(normalize_key_name(" space "), "space");
  EXPECT_EQ(split_hotkey("win + space"), "Super+space");
  EXPECT_EQ(split_hotkey("Ctrl++A"), "Ctrl++A");
  EXPECT_EQ(split_hotkey("Ctrl+"), "Ctrl+");

  // The reserved check accepts the Windows and Meta spellings and spaces around plus signs, but it
  // depends on case and on order: 'Ctrl+Alt+Space' matches while 'ctrl+alt+space' and
  // 'Alt+Ctrl+Space' do not.
  const std::pair<const char*, bool> reserved[] = {
      {"Win+Space", true},       {"Windows+Space", true},      {"win+space", false},
      {"Ctrl+Alt+Space", true},  {"Ctrl + Win + Space", true}, {"Shift+Meta+Space", true},
      {"Alt+Ctrl+Space", false}, {"Ctrl+Space", false},        {"ctrl+alt+space", false},
  };
  for (const auto& [text, expected] : reserved) {
    EXPECT_EQ(is_os_reserved_hotkey(text), expected) << text;
  }
}

TEST(ParseShortcutTest, FacilityGrammarAndErrorText) {
  using platform::Shortcut;
  using platform::ShortcutMods;
  // error is checked only on rows whose shortcut is nullopt; successful rows leave it empty.
  struct Case {
    const char* text;
    std::optional<Shortcut> shortcut;
    const char* error;
  };
  // ShortcutMods flags go positionally as ctrl, alt, shift, win, as 'Ctrl+Alt+K' and 'Win+F5'
  // show. Unlike parse_chord, this grammar accepts numpad keys and requires every modifier to come
  // before the key. Every error reads '<label> hotkey parse '<text>': <reason>'. kF1 + 4 for F5
  // relies on the F-key codes being consecutive.
  const Case cases[] = {
      {"Ctrl+Space", Shortcut{ShortcutMods{true, false, false, false}, vk::kSpace}, ""},
      {"shift+alt+z", Shortcut{ShortcutMods{false, true, true, false}, 'Z'}, ""},
      {"Win+F5", Shortcut{ShortcutMods{false, false, false, true}, vk::kF1 + 4}, ""},
      {"Ctrl+Numpad1", Shortcut{ShortcutMods{true, false, false, false}, vk::kNumpad0 + 1}, ""},
      {"Ctrl+ArrowUp", Shortcut{ShortcutMods{true, false, false, false}, vk::kUp}, ""},
      {"Ctrl+Alt+K", Shortcut{ShortcutMods{true, true, false, false}, 'K'}, ""},
      {"F9", Shortcut{ShortcutMods{}, vk::kF1 + 8}, ""},
      {"Ctrl+Bogus", std::nullopt, "primary hotkey parse 'Ctrl+Bogus': unknown key 'Bogus'"},
      {"Ctrl+A+B", std::nullopt, "primary hotkey parse 'Ctrl+A+B': 'A' is not a modifier"},
      {"A+Ctrl", std::nullopt, "primary hotkey parse 'A+Ctrl': 'A' is not a modifier"},
      {"Ctrl", std::nullopt, "primary hotkey parse 'Ctrl': 'Ctrl' is a modifier, not a key"},
      {"Ctrl+", std::nullopt, "primary hotkey parse 'Ctrl+': empty key name"},
      {"Ctrl++A", std::nullopt, "primary hotkey parse 'Ctrl++A': empty key name"},
      {"  ", std::nullopt, "primary hotkey parse '  ': empty shortcut"},
      {"Ctrl+F25", std::nullopt, "primary hotkey parse 'Ctrl+F25': unknown key 'F25'"},
  };
  for (const auto& c : cases) {
    // The second argument is the label that opens every error message.
    auto parsed = parse_shortcut(c.text, "primary");
    if (c.shortcut) {
      // ASSERT ends the test on the first failed parse, so *parsed is never dereferenced on an
      // error; the error text is printed to show why the parse failed.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.shortcut) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // The label names the binding; the text is quoted as configured, before normalisation.
  EXPECT_EQ(parse_shortcut(" win+Bogus", "hands-free").error(),
            "hands-free hotkey parse ' win+Bogus': unknown key 'Bogus'");
  // Both spellings of one combination are one shortcut.
  EXPECT_EQ(*parse_shortcut("ctrl+space", "primary"), *parse_shortcut("Ctrl+Space", "primary"));
}

TEST(DisplayLabelTest, ThreeLanguagesReplaceTheirWords) {
  // Only words with a translation in the requested language are replaced, whatever their case, and
  // the rest stay as typed. French keeps 'ctrl' but turns 'shift' into 'Maj', Portuguese changes
  // only the space key, and English, Japanese and Spanish come back unchanged. 'Control + Escape'
  // also loses the spaces around its plus sign.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ctrl+shift+space", "de", "Strg+Umschalt+Leertaste"},
      {"ctrl+shift+space", "fr", "ctrl+Maj+Espace"},
      {"ctrl+shift+space", "pt", "ctrl+shift+Espaço"},
      {"ctrl+shift+space", "en", "ctrl+shift+space"},
      {"ctrl+shift+space", "ja", "ctrl+shift+space"},
      {"Control + Escape", "de", "Strg+Esc"},
      {"Alt+Enter", "fr", "Alt+Entrée"},
      {"Escape", "fr", "Échap"},
      {"Shift+Alt+Z", "es", "Shift+Alt+Z"},
  };
  for (const auto& [text, language, label] : cases) {
    EXPECT_EQ(hotkey_display_label(text, language), label) << text << " " << language;
  }
}

// Each kind has three names: a CamelCase debug name, a snake_case slot name, and a hyphenated
// label like the one in parse errors. binding_debug writes Ctrl before Shift whatever order was
// typed, capitalises the key, appends the trigger, and gives 'None' for no chord.
TEST(KindNamesTest, DebugSlotAndLabelNames) {
  EXPECT_STREQ(hotkey_kind_debug_name(HotkeyKind::HandsFree), "HandsFree");
  EXPECT_STREQ(hotkey_slot_name(HotkeyKind::PasteLast), "paste_last");
  EXPECT_STREQ(hotkey_label(HotkeyKind::HandsFree), "hands-free");
  EXPECT_EQ(binding_debug(parse_chord("Shift+Ctrl"), ChordTrigger::Tap), "Ctrl+Shift Tap");
  EXPECT_EQ(binding_debug(parse_chord("ctrl+space"), ChordTrigger::Hold), "Ctrl+Space Hold");
  EXPECT_EQ(binding_debug(std::nullopt, ChordTrigger::Hold), "None");
}

}  // namespace
}  // namespace sorv_lib::desktop
