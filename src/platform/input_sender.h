// Synthesised keyboard input into whatever window has the focus: paste chords and typed
// text. One caller at a time is served; calls from several threads wait for each other.
#pragma once

#include <memory>
#include <string_view>

#include "ground/error.h"
#include "platform/desktop_windows.h"

namespace sorv_lib::platform {

class InputSender {
 public:
  virtual ~InputSender() = default;
  // Presses the chord and lets it go again: modifiers down, key down, key up, modifiers up.
  // Keys the user still holds are waited for first (about a second at most); modifiers held
  // longer are released, so the chord arrives as itself. An error says how many of the
  // chord's events were taken.
  virtual Result<void> send_paste_keys(PasteKeys keys) = 0;
  // Key-up events for every key of the paste chords, so that no half-sent chord stays down.
  virtual void release_paste_keys() = 0;
  // Types the text key by key: line breaks as Return, tabs as Tab, every other character
  // through the keyboard map (characters the map lacks included).
  virtual Result<void> type_text(std::string_view text) = 0;
};

// Input through the X test extension (XTest) of the session's display.
std::shared_ptr<InputSender> make_xtest_input_sender();

}  // namespace sorv_lib::platform
