// Text injection: the one way text reaches the focused application. It waits out passing
// shell surfaces, makes text one line for terminals, hands the text over on the clipboard
// when the target runs with rights we lack, and then tries the watched clipboard paste, the
// direct clipboard write with restore and finally typing. Runs on the caller's thread and
// sleeps there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_context.h"
#include "desktop/delivery.h"

namespace sorv_lib::desktop {

// U+000A to U+000D, U+0085, U+2028, U+2029.
bool is_line_break(char32_t c);
// The shell and transient window classes (exact, case-sensitive).
bool is_shell_window_class(std::string_view class_name);

struct ForegroundSnapshot {
  bool shell = true;  // a shell surface, or no foreground window at all
  std::string class_name;
};
ForegroundSnapshot foreground_snapshot(platform::DesktopWindows& windows);

// Number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);

// The text without the control characters that drive a terminal: U+0000 to U+001F except
// tab and the line breaks, U+007F, and U+0080 to U+009F except U+0085. Invalid UTF-8 is
// replaced by U+FFFD.
std::string strip_control_characters(std::string_view text);

struct SingleLine {
  std::string text;
  std::size_t breaks = 0;  // line breaks replaced (CR LF counts once)
};
// None when the text holds no line break and no tab; else the one-line text: tabs become
// spaces, every run of breaks with the blanks around it becomes one space (none at the
// start or end).
std::optional<SingleLine> to_single_line(std::string_view text);

// The window a delivery goes to, read once: its facts, category and paste route.
struct DeliveryTarget {
  WindowTarget window;
  AppKind kind = AppKind::Other;
  bool web_terminal = false;  // the focused element is a terminal in a web page or editor
  PasteRoute route = PasteRoute::CtrlV;
};
// `window`: the foreground window when it was read just now.
DeliveryTarget read_delivery_target(Delivery& d, std::optional<WindowTarget> window = std::nullopt);
// How a program takes a paste: the chord its program is known for; typing for another
// terminal; else Ctrl+V.
PasteRoute paste_route(const platform::WindowFacts& facts, AppKind kind);

// The text to deliver to `target`: made one line when the target (or the context at the end
// of the take) is a terminal. `path` is "inject" or "recover" for the log and telemetry.
std::string terminal_single_line_guard(Delivery& d, const DeliveryTarget& target,
                                       std::string_view text, bool terminal_at_release,
                                       std::string_view path);
// The same for the current foreground window.
std::string terminal_single_line_guard(Delivery& d, std::string_view text, bool terminal_at_release,
                                       std::string_view path);

// Waits while the user holds a hotkey down (at most the timings' limit). Every key we send
// waits for this first: sent meanwhile it would go to the hotkey's grab instead of the
// target, arrive with the hotkey's modifiers, or end the held take with its release.
void wait_for_hotkey_release(Delivery& d);

// Sends the chord of the route (Ctrl+V, Ctrl+Shift+V or Shift+Insert).
Result<void> send_paste_keys(Delivery& d, PasteRoute route);
void release_paste_keys(Delivery& d);
Result<void> type_text(Delivery& d, std::string_view text);

// Delivers `text` into the focused application. keep_clipboard is the setting of that name;
// terminal_at_release tells that the context captured when the take ended was a terminal.
Result<void> inject_text(Delivery& d, std::string_view text, bool keep_clipboard,
                         bool terminal_at_release);

}  // namespace sorv_lib::desktop
