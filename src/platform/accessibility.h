// The focused element of the focused application as the accessibility layer shows it: its
// class and name, whether it is a password field, and the text just before its caret. Every
// call on an element asks the application afresh. The layer follows the focus changes that
// programs report, so it usually knows the focused element without looking through a
// program's elements, and can tell whether the focus may have moved since an element was
// found. Any thread; calls may block for a moment (they go to the other application).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sorv_lib::platform {

// The characters just before the caret (or before the start of a selection).
struct TextBeforeCaret {
  int moved = 0;     // how many characters the span reaches back (0 at the start of the text)
  std::string text;  // those characters as UTF-8, as the application gives them
};

class FocusedElement {
 public:
  virtual ~FocusedElement() = default;
  // The element's class names as the application states them (e.g. the class attribute of
  // a web page element); empty when it has none.
  virtual std::string class_name() = 0;
  virtual std::string name() = 0;
  // Whether the element holds a password; none when the application does not answer.
  virtual std::optional<bool> is_password() = 0;
  // The text before the caret, reaching back at most `max_chars` characters; none when the
  // element has no text or the application does not answer.
  virtual std::optional<TextBeforeCaret> text_before_caret(int max_chars) = 0;
  // The element's whole text, at most `max_chars` characters from its start: its text
  // content, else its value text; none when it has neither or does not answer.
  virtual std::optional<std::string> field_text(int max_chars) {
    (void)max_chars;
    return std::nullopt;
  }
  // Whether keys press the element rather than enter text (a button, check box, menu item or
  // link: Space or Return activates it); none when the application does not answer.
  virtual std::optional<bool> pressed_by_keys() = 0;
  // Whether `other` is this very element of the same program. Asks no application.
  virtual bool same_element(const FocusedElement& other) const {
    (void)other;
    return false;
  }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element with the keyboard focus, looked for first in the program with process id
  // `pid` (0: in every program); null when none is found. The element the program last
  // reported taking the focus answers first; the program's elements are looked through only
  // when it reported none. (A program loses the focus state while another client grabs the
  // keyboard, as a held hotkey does: the element it last reported still is where its text
  // goes.)
  virtual std::unique_ptr<FocusedElement> focused_element(int pid) = 0;
  // A count that grows whenever a program reports that an element took the keyboard focus:
  // while it stays the same, an element found earlier still has the focus. Asks no
  // application; it never grows where focus changes are not followed.
  virtual std::uint64_t focus_changes() { return 0; }
  // The name of the active top-level window of the program with process id `pid` as the
  // program states it to the accessibility layer (it may say more than the window's title:
  // Chromium names its private windows there); empty when it has none or does not answer.
  virtual std::string active_window_name(int pid) {
    (void)pid;
    return {};
  }
  // Starts following the focus changes programs report, so that an element focused before
  // the first lookup is known to it too (the first lookup starts it otherwise).
  virtual void follow_focus() {}
};

// The session's accessibility bus (AT-SPI); without one, no element is ever found.
std::shared_ptr<Accessibility> make_atspi_accessibility();

}  // namespace sorv_lib::platform
