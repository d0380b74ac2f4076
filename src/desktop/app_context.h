// The foreground application of a take: which program the text goes to, its category and the
// character before the caret, read from the foreground window, its program and the
// accessibility layer. Nothing is stored. The category also tells text injection whether the
// target is a terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/desktop_windows.h"

namespace sorv_lib::desktop {

// The application categories, with fixed numbers and wire names.
enum class AppKind {
  PersonalChat = 0,
  WorkChat = 1,
  Email = 2,
  Docs = 3,
  Code = 4,
  Terminal = 5,
  AiChat = 6,
  Other = 7,
};

// "personal_chat", "work_chat", "email", "docs", "code", "terminal", "ai_chat", "other".
std::string_view app_kind_name(AppKind kind);

struct CharBeforeCaret {
  std::string text;       // the single character before the caret, or empty
  bool at_start = false;  // the caret is at the start of the text
  bool operator==(const CharBeforeCaret&) const = default;
};

struct AppContext {
  std::string exe;           // lower-cased executable file name, empty when unknown
  std::string table_exe;     // the name the program tables know it by ("chrome.exe" for chromium)
  std::string window_title;  // at most 256 UTF-16 units
  std::string class_name;    // at most 128 UTF-16 units
  std::optional<CharBeforeCaret> char_before_caret;  // none when it could not be read
  AppKind kind = AppKind::Other;
  // A browser's window as its accessibility tree names it: Chromium says "(Incognito)" there
  // and not in the title. Empty for other programs and when the browser does not tell.
  std::string accessible_window_name;
};

// The category of a program from its executable name (as the tables know it), its window
// title and its window class. The first rule that applies: a console window class; a row of
// the executable table; for a browser, the title keyword nearest the end; otherwise Other.
AppKind classify_app_kind(std::string_view exe, std::string_view title,
                          std::string_view class_name);
bool is_browser_exe(std::string_view exe);
// Kind code or a browser: the focused element may be a terminal drawn in a web page.
bool may_host_web_terminal(AppKind kind, std::string_view exe);
// A terminal drawn by a web page or an editor (xterm.js helper, a terminal control, or an
// element named "terminal N").
bool is_web_terminal(platform::FocusedElement& element);

// What the core reads of one window: its facts and the name to classify it by.
struct WindowTarget {
  platform::WindowId window = 0;
  platform::WindowFacts facts;
  // The executable name the tables know (facts.known_as, else facts.exe).
  std::string table_exe() const { return facts.known_as.empty() ? facts.exe : facts.known_as; }
};
WindowTarget foreground_window_info(platform::DesktopWindows& windows);

// How far back the text before the caret is read.
constexpr int kCaretReach = 24;
// The character before the caret of the focused element: none for a password field or when
// the element does not answer.
std::optional<CharBeforeCaret> read_char_before_caret(platform::FocusedElement& element);
// The same from the text the element gave (none: it gave none).
std::optional<CharBeforeCaret> char_before_caret_in(
    const std::optional<platform::TextBeforeCaret>& span);

// The context of the current foreground window. Blocks on calls into other programs.
AppContext capture_app_context(platform::DesktopWindows& windows,
                               platform::Accessibility& accessibility);

// How a take came to know its target at the stop.
enum class TargetRefresh {
  Read,        // read whole: nothing was known from the take's start
  CaretOnly,   // the same window and element: only the text before the caret read again
  FocusMoved,  // another window, or another element took the focus: read again
};
// "read", "caret only", "focus moved".
std::string_view target_refresh_name(TargetRefresh how);

// The target of a take, read when the take starts and refreshed when it stops: the window and
// the focused element found, so that the stop needs no new search for them while the focus
// stays where it was. Copies share the element.
struct TargetReading {
  WindowTarget target;
  std::shared_ptr<platform::FocusedElement> element;  // null: none was found
  bool password = false;            // the element holds a password: its text is never read
  bool web_terminal = false;        // the element is a terminal drawn by a page or an editor
  std::string window_name;          // a browser's window as the element's tree names it
  std::uint64_t focus_changes = 0;  // the accessibility layer's count when the element was found
  AppContext context;
  TargetRefresh how = TargetRefresh::Read;
};

// The target as it is now, read whole. Blocks on calls into other programs.
TargetReading read_target(platform::DesktopWindows& windows,
                          platform::Accessibility& accessibility);
// The same target at the stop. The foreground window (its facts afresh) and the focus count
// tell whether the focus moved: then the target is read again (the element as the layer
// knows it, without a new search when the program reported it); otherwise only the character
// before the caret is read again from the element already found, since takes that follow
// each other fast change it inside the same field.
void refresh_target(TargetReading& reading, platform::DesktopWindows& windows,
                    platform::Accessibility& accessibility);

}  // namespace sorv_lib::desktop
