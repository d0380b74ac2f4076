// The foreground window and the program behind it, as text delivery needs them: which window
// has the keyboard focus, which program owns it and how that program takes a paste, whether
// it runs with more rights than we do, and keeping a window above the others. Every call asks
// the window system afresh; nothing is cached. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ground/error.h"

namespace sorv_lib::platform {

// A top-level window of the desktop; 0 is no window.
using WindowId = std::uint64_t;

// The key chord a program pastes with, and so the selection the paste reads: Ctrl+V and
// Ctrl+Shift+V paste the clipboard, Shift+Insert the primary selection.
enum class PasteKeys { CtrlV, CtrlShiftV, ShiftInsert };

struct WindowFacts {
  std::string exe;  // lower-cased file name of the owning program; empty when unknown
  // The name the program tables of the core know this program by ("chrome.exe" for
  // Chromium); empty when it is the plain executable name.
  std::string known_as;
  std::string title;       // at most 256 UTF-16 units
  std::string class_name;  // at most 128 UTF-16 units
  int pid = 0;             // 0: unknown
  bool shell = false;      // the desktop background, a panel or another passing shell surface
  // The chord this program is known to paste with, when it is not Ctrl+V (terminals).
  std::optional<PasteKeys> paste_keys;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // The window with the keyboard focus; 0 when there is none.
  virtual WindowId foreground_window() = 0;
  // What is known of a window; window 0 gives empty facts.
  virtual WindowFacts window_facts(WindowId window) = 0;
  // The title of `window` (as window_facts gives it) while it is still the foreground
  // window, read in one go: the rest of a window's facts stays what it was while the window
  // lives. None when another window or none is in the foreground, or `window` is gone.
  virtual std::optional<std::string> title_if_foreground(WindowId window) = 0;
  // True when the foreground window belongs to a program that runs with rights ours lacks,
  // so that synthesised input cannot reach it.
  virtual bool is_target_elevated() = 0;
  // Puts the window above all others again without activating it.
  virtual Result<void> keep_above(WindowId window) = 0;
};

// The windows of the X session (EWMH, /proc); without a display every answer is empty.
std::shared_ptr<DesktopWindows> make_x11_desktop_windows();

}  // namespace sorv_lib::platform
