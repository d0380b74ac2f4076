// Our key identities (virtual-key codes) against X11's: the keysym table and the modifier
// masks of the server's modifier map. Used by the shortcut facility and the hooks.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/key_codes.h"

namespace sorv_lib::platform::x11 {

// The keysym a virtual key is grabbed by (letters by their lower-case keysym).
std::optional<KeySym> keysym_for_key(vk::Code key);
// The virtual key of a keysym; none for keys the core has no code for.
std::optional<vk::Code> key_for_keysym(KeySym keysym);

// Where the modifiers sit in the server's modifier map (Alt and Super are usually Mod1 and
// Mod4, NumLock Mod2; ScrollLock often nowhere, then 0).
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = 0;
  unsigned scroll_lock = 0;
};
ModifierMasks read_modifier_masks(Display* display);

// Every combination of the lock modifiers (CapsLock, NumLock, ScrollLock) that can be on
// while a shortcut is pressed: a grab is made once per combination, or it would miss the
// keys while a lock is on. Always starts with 0.
std::vector<unsigned> lock_variants(const ModifierMasks& masks);

// The server's whole keyboard map: `per_code` keysyms for each key code from `min_code` to
// `max_code` (Xlib's copy, freed with the object).
struct KeyboardMap {
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  std::unique_ptr<KeySym, int (*)(void*)> keysyms{nullptr, XFree};

  // The `per_code` keysyms of one key code.
  const KeySym* of(int code) const {
    return keysyms.get() + static_cast<std::size_t>(code - min_code) * per_code;
  }
};
// None when the server gives no map.
std::optional<KeyboardMap> read_keyboard_map(Display* display);

// The virtual key of every key code of the current keyboard map (vk::kUnknown where none).
std::array<vk::Code, 256> keycode_table(Display* display);

}  // namespace sorv_lib::platform::x11
