// The identity of a key inside the core: a virtual-key code, the same number on every
// platform (0x41 is the A key, 0x70 is F1, 0xA2 the left Ctrl key). Each platform layer maps
// its own key identities (X11 keysyms) to these and back. Constants only.
#pragma once

#include <cstdint>

namespace sorv_lib::platform::vk {

using Code = std::uint16_t;

inline constexpr Code kBackspace = 0x08;
inline constexpr Code kTab = 0x09;
inline constexpr Code kReturn = 0x0D;
inline constexpr Code kPause = 0x13;
inline constexpr Code kCapsLock = 0x14;
inline constexpr Code kEscape = 0x1B;
inline constexpr Code kSpace = 0x20;
inline constexpr Code kPageUp = 0x21;
inline constexpr Code kPageDown = 0x22;
inline constexpr Code kEnd = 0x23;
inline constexpr Code kHome = 0x24;
inline constexpr Code kLeft = 0x25;
inline constexpr Code kUp = 0x26;
inline constexpr Code kRight = 0x27;
inline constexpr Code kDown = 0x28;
inline constexpr Code kPrintScreen = 0x2C;
inline constexpr Code kInsert = 0x2D;
inline constexpr Code kDelete = 0x2E;
inline constexpr Code kDigit0 = 0x30;   // '0' to '9': 0x30 to 0x39
inline constexpr Code kLetterA = 0x41;  // 'A' to 'Z': 0x41 to 0x5A
inline constexpr Code kLeftSuper = 0x5B;
inline constexpr Code kRightSuper = 0x5C;
inline constexpr Code kMenu = 0x5D;
inline constexpr Code kNumpad0 = 0x60;  // keypad 0 to 9: 0x60 to 0x69
inline constexpr Code kNumpadMultiply = 0x6A;
inline constexpr Code kNumpadAdd = 0x6B;
inline constexpr Code kNumpadSubtract = 0x6D;
inline constexpr Code kNumpadDecimal = 0x6E;
inline constexpr Code kNumpadDivide = 0x6F;
inline constexpr Code kF1 = 0x70;  // F1 to F24: 0x70 to 0x87
inline constexpr Code kNumLock = 0x90;
inline constexpr Code kScrollLock = 0x91;
inline constexpr Code kLeftShift = 0xA0;
inline constexpr Code kRightShift = 0xA1;
inline constexpr Code kLeftCtrl = 0xA2;
inline constexpr Code kRightCtrl = 0xA3;
inline constexpr Code kLeftAlt = 0xA4;
inline constexpr Code kRightAlt = 0xA5;
inline constexpr Code kVolumeMute = 0xAD;
inline constexpr Code kVolumeDown = 0xAE;
inline constexpr Code kVolumeUp = 0xAF;
inline constexpr Code kMediaNext = 0xB0;
inline constexpr Code kMediaPrevious = 0xB1;
inline constexpr Code kMediaStop = 0xB2;
inline constexpr Code kMediaPlayPause = 0xB3;
inline constexpr Code kSemicolon = 0xBA;
inline constexpr Code kEqual = 0xBB;
inline constexpr Code kComma = 0xBC;
inline constexpr Code kMinus = 0xBD;
inline constexpr Code kPeriod = 0xBE;
inline constexpr Code kSlash = 0xBF;
inline constexpr Code kGrave = 0xC0;
inline constexpr Code kBracketLeft = 0xDB;
inline constexpr Code kBackslash = 0xDC;
inline constexpr Code kBracketRight = 0xDD;
inline constexpr Code kApostrophe = 0xDE;

// A key the platform layer could not name: it still counts as "some other key" for the hooks.
inline constexpr Code kUnknown = 0x00;

}  // namespace sorv_lib::platform::vk
