#include "platform/linux/desktop/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <utility>

namespace sorv_lib::platform::x11 {

namespace {

// Keys whose keysym is not a plain letter, digit or function key. A virtual key may have
// more than one keysym (the keypad's with NumLock off and on); the first one is grabbed.
constexpr std::pair<vk::Code, KeySym> kKeysyms[] = {
    {vk::kBackspace, XK_BackSpace},
    {vk::kTab, XK_Tab},
    {vk::kTab, XK_ISO_Left_Tab},
    {vk::kReturn, XK_Return},
    {vk::kPause, XK_Pause},
    {vk::kCapsLock, XK_Caps_Lock},
    {vk::kEscape, XK_Escape},
    {vk::kSpace, XK_space},
    {vk::kPageUp, XK_Prior},
    {vk::kPageDown, XK_Next},
    {vk::kEnd, XK_End},
    {vk::kHome, XK_Home},
    {vk::kLeft, XK_Left},
    {vk::kUp, XK_Up},
    {vk::kRight, XK_Right},
    {vk::kDown, XK_Down},
    {vk::kPrintScreen, XK_Print},
    {vk::kInsert, XK_Insert},
    {vk::kDelete, XK_Delete},
    {vk::kLeftSuper, XK_Super_L},
    {vk::kRightSuper, XK_Super_R},
    {vk::kMenu, XK_Menu},
    {vk::kNumpadMultiply, XK_KP_Multiply},
    {vk::kNumpadAdd, XK_KP_Add},
    {vk::kNumpadSubtract, XK_KP_Subtract},
    {vk::kNumpadDecimal, XK_KP_Decimal},
    {vk::kNumpadDecimal, XK_KP_Delete},
    {vk::kNumpadDivide, XK_KP_Divide},
    {vk::kNumLock, XK_Num_Lock},
    {vk::kScrollLock, XK_Scroll_Lock},
    {vk::kLeftShift, XK_Shift_L},
    {vk::kRightShift, XK_Shift_R},
    {vk::kLeftCtrl, XK_Control_L},
    {vk::kRightCtrl, XK_Control_R},
    {vk::kLeftAlt, XK_Alt_L},
    {vk::kLeftAlt, XK_Meta_L},
    {vk::kRightAlt, XK_Alt_R},
    {vk::kRightAlt, XK_Meta_R},
    {vk::kRightAlt, XK_ISO_Level3_Shift},
    {vk::kVolumeMute, XF86XK_AudioMute},
    {vk::kVolumeDown, XF86XK_AudioLowerVolume},
    {vk::kVolumeUp, XF86XK_AudioRaiseVolume},
    {vk::kMediaNext, XF86XK_AudioNext},
    {vk::kMediaPrevious, XF86XK_AudioPrev},
    {vk::kMediaStop, XF86XK_AudioStop},
    {vk::kMediaPlayPause, XF86XK_AudioPlay},
    {vk::kSemicolon, XK_semicolon},
    {vk::kEqual, XK_equal},
    {vk::kComma, XK_comma},
    {vk::kMinus, XK_minus},
    {vk::kPeriod, XK_period},
    {vk::kSlash, XK_slash},
    {vk::kGrave, XK_grave},
    {vk::kBracketLeft, XK_bracketleft},
    {vk::kBackslash, XK_backslash},
    {vk::kBracketRight, XK_bracketright},
    {vk::kApostrophe, XK_apostrophe},
};

// The mask of the modifier (Mod1 to Mod5) that holds one of the keysyms; 0 when none does.
unsigned mask_of(Display* display, XModifierKeymap* map, std::initializer_list<KeySym> keysyms) {
  for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      if (code == 0) continue;
      for (KeySym keysym : keysyms) {
        if (XKeysymToKeycode(display, keysym) == code) return 1u << modifier;
      }
    }
  }
  return 0;
}

}  // namespace

std::optional<KeySym> keysym_for_key(vk::Code key) {
  if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
  if (key >= '0' && key <= '9') return XK_0 + (key - '0');
  if (key >= vk::kF1 && key < vk::kF1 + 24) return XK_F1 + (key - vk::kF1);
  if (key >= vk::kNumpad0 && key < vk::kNumpad0 + 10) return XK_KP_0 + (key - vk::kNumpad0);
  for (const auto& [code, keysym] : kKeysyms) {
    if (code == key) return keysym;
  }
  return std::nullopt;
}

std::optional<vk::Code> key_for_keysym(KeySym keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<vk::Code>('A' + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<vk::Code>(keysym);
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<vk::Code>(keysym);
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<vk::Code>(vk::kF1 + (keysym - XK_F1));
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
    return static_cast<vk::Code>(vk::kNumpad0 + (keysym - XK_KP_0));
  }
  for (const auto& [code, known] : kKeysyms) {
    if (known == keysym) return code;
  }
  return std::nullopt;
}

ModifierMasks read_modifier_masks(Display* display) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return masks;
  if (unsigned alt = mask_of(display, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L})) masks.alt = alt;
  if (unsigned super = mask_of(display, map, {XK_Super_L, XK_Super_R})) masks.super = super;
  masks.num_lock = mask_of(display, map, {XK_Num_Lock});
  masks.scroll_lock = mask_of(display, map, {XK_Scroll_Lock});
  XFreeModifiermap(map);
  return masks;
}

std::vector<unsigned> lock_variants(const ModifierMasks& masks) {
  std::vector<unsigned> locks{LockMask};
  if (masks.num_lock) locks.push_back(masks.num_lock);
  if (masks.scroll_lock && masks.scroll_lock != masks.num_lock) locks.push_back(masks.scroll_lock);
  std::vector<unsigned> variants;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      if (subset & (1u << i)) mask |= locks[i];
    }
    variants.push_back(mask);
  }
  return variants;
}

std::optional<KeyboardMap> read_keyboard_map(Display* display) {
  KeyboardMap map;
  XDisplayKeycodes(display, &map.min_code, &map.max_code);
  map.keysyms.reset(XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_code),
                                        map.max_code - map.min_code + 1, &map.per_code));
  if (!map.keysyms) return std::nullopt;
  return map;
}

std::array<vk::Code, 256> keycode_table(Display* display) {
  std::array<vk::Code, 256> table{};
  auto map = read_keyboard_map(display);
  if (!map) return table;
  for (int code = map->min_code; code <= map->max_code; ++code) {
    // The first keysym of a key code names the key (the unshifted level).
    const KeySym* keysyms = map->of(code);
    for (int level = 0; level < map->per_code; ++level) {
      const KeySym keysym = keysyms[level];
      if (keysym == NoSymbol) continue;
      if (auto key = key_for_keysym(keysym)) table[static_cast<std::size_t>(code)] = *key;
      break;
    }
  }
  return table;
}

}  // namespace sorv_lib::platform::x11
