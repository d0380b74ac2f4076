/*
 * Sorts the foreground program into an `AppKind` and reads the focused element around the caret.
 * The window class is checked first, then the lowercased executable name, and for browsers the
 * window title's keywords. The focused element can turn a code editor or browser into a terminal
 * when it looks like a web terminal, and gives the character before the caret unless it is, or may
 * be, a password field. `read_target` builds a whole reading; `refresh_target` reuses it, reading
 * again only what a title change or focus change can alter. `settle_context` runs last in both, so
 * the kind always follows the latest title and element facts.
 */
#include "desktop/app_context.h"

#include <array>
#include <utility>

#include "ground/text.h"

namespace sorv_lib::desktop {

namespace {

// Window classes compared in lower case; a match makes the window a terminal whatever program owns
// it.
constexpr std::array<std::string_view, 6> kConsoleClasses = {
    "consolewindowclass", "cascadia_hosting_window_class", "pseudoconsolewindow", "mintty", "putty",
    "virtualconsoleclass"};

// Executables whose kind is settled by the window title rather than by this name.
constexpr std::array<std::string_view, 9> kBrowsers = {
    "chrome.exe",  "msedge.exe", "firefox.exe",
    "brave.exe",   "opera.exe",  "opera_gx.exe",
    "vivaldi.exe", "arc.exe",    "applicationframehost.exe"};

// Pairs a lowercased text with its kind; in `kTitleKeywords` the `exe` field holds a title
// keyword, not a program name.
struct ExeRow {
  std::string_view exe;
  AppKind kind;
};

// Matched against the whole lowercased executable name, never as a substring, so the first equal
// row gives the kind.
constexpr ExeRow kExecutables[] = {
    {"windowsterminal.exe", AppKind::Terminal},
    {"wt.exe", AppKind::Terminal},
    {"openconsole.exe", AppKind::Terminal},
    {"conhost.exe", AppKind::Terminal},
    {"cmd.exe", AppKind::Terminal},
    {"powershell.exe", AppKind::Terminal},
    {"pwsh.exe", AppKind::Terminal},
    {"wsl.exe", AppKind::Terminal},
    {"bash.exe", AppKind::Terminal},
    {"wezterm-gui.exe", AppKind::Terminal},
    {"alacritty.exe", AppKind::Terminal},
    {"mintty.exe", AppKind::Terminal},
    {"putty.exe", AppKind::Terminal},
    {"kitty.exe", AppKind::Terminal},
    {"conemu.exe", AppKind::Terminal},
    {"conemu64.exe", AppKind::Terminal},
    {"hyper.exe", AppKind::Terminal},
    {"tabby.exe", AppKind::Terminal},
    {"warp.exe", AppKind::Terminal},
    {"mobaxterm.exe", AppKind::Terminal},
    {"termius.exe", AppKind::Terminal},
    {"code.exe", AppKind::Code},
    {"code - insiders.exe", AppKind::Code},
    {"vscodium.exe", AppKind::Code},
    {"cursor.exe", AppKind::Code},
    {"windsurf.exe", AppKind::Code},
    {"antigravity.exe", AppKind::Code},
    {"kiro.exe", AppKind::Code},
    {"trae.exe", AppKind::Code},
    {"zed.exe", AppKind::Code},
    {"sublime_text.exe", AppKind::Code},
    {"notepad++.exe", AppKind::Code},
    {"devenv.exe", AppKind::Code},
    {"idea64.exe", AppKind::Code},
    {"pycharm64.exe", AppKind::Code},
    {"webstorm64.exe", AppKind::Code},
    {"clion64.exe", AppKind::Code},
    {"goland64.exe", AppKind::Code},
    {"rider64.exe", AppKind::Code},
    {"phpstorm64.exe", AppKind::Code},
    {"rubymine64.exe", AppKind::Code},
    {"datagrip64.exe", AppKind::Code},
    {"studio64.exe", AppKind::Code},
    {"fleet.exe", AppKind::Code},
    {"outlook.exe", AppKind::Email},
    {"olk.exe", AppKind::Email},
    {"hxoutlook.exe", AppKind::Email},
    {"thunderbird.exe", AppKind::Email},
    {"mailspring.exe", AppKind::Email},
    {"mailclient.exe", AppKind::Email},
    {"winword.exe", AppKind::Docs},
    {"notepad.exe", AppKind::Docs},
    {"wordpad.exe", AppKind::Docs},
    {"obsidian.exe", AppKind::Docs},
    {"notion.exe", AppKind::Docs},
    {"onenote.exe", AppKind::Docs},
    {"evernote.exe", AppKind::Docs},
    {"typora.exe", AppKind::Docs},
    {"logseq.exe", AppKind::Docs},
    {"soffice.bin", AppKind::Docs},
    {"slack.exe", AppKind::WorkChat},
    {"ms-teams.exe", AppKind::WorkChat},
    {"teams.exe", AppKind::WorkChat},
    {"discord.exe", AppKind::PersonalChat},
    {"whatsapp.exe", AppKind::PersonalChat},
    {"whatsapp.root.exe", AppKind::PersonalChat},
    {"telegram.exe", AppKind::PersonalChat},
    {"messenger.exe", AppKind::PersonalChat},
    {"signal.exe", AppKind::PersonalChat},
    {"chatgpt.exe", AppKind::AiChat},
    {"perplexity.exe", AppKind::AiChat},
    {"claude.exe", AppKind::AiChat},
};

// Browser title keywords in row order.
constexpr ExeRow kTitleKeywords[] = {
    {"chatgpt", AppKind::AiChat},
    {"claude", AppKind::AiChat},
    {"gemini", AppKind::AiChat},
    {"perplexity", AppKind::AiChat},
    {"copilot", AppKind::AiChat},
    {"deepseek", AppKind::AiChat},
    {"slack", AppKind::WorkChat},
    {"microsoft teams", AppKind::WorkChat},
    {"google chat", AppKind::WorkChat},
    {"whatsapp", AppKind::PersonalChat},
    {"discord", AppKind::PersonalChat},
    {"telegram", AppKind::PersonalChat},
    {"messenger", AppKind::PersonalChat},
    {"gmail", AppKind::Email},
    {"outlook", AppKind::Email},
    {"yahoo mail", AppKind::Email},
    {"proton mail", AppKind::Email},
    {"protonmail", AppKind::Email},
    {"fastmail", AppKind::Email},
    {"google docs", AppKind::Docs},
    {"notion", AppKind::Docs},
    {"microsoft word", AppKind::Docs},
    {"word online", AppKind::Docs},
    {"confluence", AppKind::Docs},
    {"visual studio code", AppKind::Code},
    {"codespaces", AppKind::Code},
    {"replit", AppKind::Code},
    {"stackblitz", AppKind::Code},
    {"codesandbox", AppKind::Code},
};

template <typename Table>
bool contains(const Table& table, std::string_view value) {
  for (std::string_view row : table) {
    if (row == value) return true;
  }
  return false;
}

// Takes each keyword's last occurrence and keeps the one starting furthest right: for the title
// "gmail - notion", "gmail" starts at 0 and "notion" at 8, so the kind is Docs. A title with no
// keyword is Other.
AppKind kind_from_title(std::string_view title) {
  const std::string lower = unicode_lowercase(title);
  std::optional<AppKind> best;
  std::size_t best_start = 0;
  std::size_t best_length = 0;
  for (const auto& row : kTitleKeywords) {
    const std::size_t start = lower.rfind(row.exe);
    if (start == std::string::npos) continue;
    // Furthest to the right, then longer, then the later row (>= keeps the later row).
    if (!best || start > best_start || (start == best_start && row.exe.size() >= best_length)) {
      best = row.kind;
      best_start = start;
      best_length = row.exe.size();
    }
  }
  return best.value_or(AppKind::Other);
}

// Unicode White_Space of the characters a name can hold.
bool is_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The final return covers a value outside the enumerators, since the switch has no default.
std::string_view app_kind_name(AppKind kind) {
  switch (kind) {
    case AppKind::PersonalChat:
      return "personal_chat";
    case AppKind::WorkChat:
      return "work_chat";
    case AppKind::Email:
      return "email";
    case AppKind::Docs:
      return "docs";
    case AppKind::Code:
      return "code";
    case AppKind::Terminal:
      return "terminal";
    case AppKind::AiChat:
      return "ai_chat";
    case AppKind::Other:
      return "other";
  }
  return "other";
}

// Order decides ties: a console class wins over the executable, and a known executable wins over
// the title. For example "chrome.exe" with the title "inbox - gmail" reaches `kind_from_title` and
// gives Email.
AppKind classify_app_kind(std::string_view exe, std::string_view title,
                          std::string_view class_name) {
  if (contains(kConsoleClasses, unicode_lowercase(class_name))) return AppKind::Terminal;
  const std::string lower_exe = unicode_lowercase(exe);
  for (const auto& row : kExecutables) {
    if (row.exe == lower_exe) return row.kind;
  }
  if (is_browser_exe(lower_exe)) return kind_from_title(title);
  return AppKind::Other;
}

bool is_browser_exe(std::string_view exe) {
  return contains(kBrowsers, unicode_lowercase(exe));
}

// Only code editors and browsers are checked for a web terminal; any other kind keeps the kind its
// window gave.
bool may_host_web_terminal(AppKind kind, std::string_view exe) {
  return kind == AppKind::Code || is_browser_exe(exe);
}

// The loop runs to `classes.size()` inclusive so the last word is also compared; each whitespace
// character ends a word.
bool is_web_terminal(platform::FocusedElement& element) {
  const std::u32string classes = utf8_to_utf32(unicode_lowercase(element.class_name()));
  std::u32string word;
  for (std::size_t i = 0; i <= classes.size(); ++i) {
    if (i == classes.size() || is_space(classes[i])) {
      if (word == U"xterm-helper-textarea") return true;
      word.clear();
    } else {
      word += classes[i];
    }
  }
  // Here the whole class string must equal "termcontrol", not just one of its words.
  if (utf32_to_utf8(classes) == "termcontrol") return true;
  const std::string name = unicode_lowercase(trim_unicode(element.name()));
  constexpr std::string_view kPrefix = "terminal ";
  // The name must be "terminal " followed by a digit: "Terminal 2" trimmed and lowercased has ten
  // characters and '2' at index 9, so it counts; "terminal" alone does not.
  return name.size() > kPrefix.size() && name.starts_with(kPrefix) && name[kPrefix.size()] >= '0' &&
         name[kPrefix.size()] <= '9';
}

// A zero window means none is in front; its facts then stay default-constructed.
WindowTarget foreground_window_info(platform::DesktopWindows& windows) {
  WindowTarget target;
  target.window = windows.foreground_window();
  if (target.window != 0) target.facts = windows.window_facts(target.window);
  return target;
}

// An unanswered password query is treated like a password field: the text is never read.
std::optional<CharBeforeCaret> read_char_before_caret(platform::FocusedElement& element) {
  auto password = element.is_password();
  if (!password || *password) return std::nullopt;
  return char_before_caret_in(element.text_before_caret(kCaretReach));
}

// A caret that moved back zero characters is at the start: empty text with the flag set. Empty
// text after fewer than `kCaretReach` moves is answered the same way; after the full reach it is
// unknown. Otherwise the last code point is answered, so "héllo" gives "o" and a multi-byte
// character is never split.
std::optional<CharBeforeCaret> char_before_caret_in(
    const std::optional<platform::TextBeforeCaret>& span) {
  if (!span) return std::nullopt;
  if (span->moved == 0) return CharBeforeCaret{"", true};
  const std::u32string text = utf8_to_utf32(span->text);
  if (text.empty()) {
    if (span->moved < kCaretReach) return CharBeforeCaret{"", true};
    return std::nullopt;
  }
  return CharBeforeCaret{utf32_to_utf8(text.substr(text.size() - 1)), false};
}

AppContext capture_app_context(platform::DesktopWindows& windows,
                               platform::Accessibility& accessibility) {
  return read_target(windows, accessibility).context;
}

// The final return covers a value outside the enumerators.
std::string_view target_refresh_name(TargetRefresh how) {
  switch (how) {
    case TargetRefresh::Read:
      return "read";
    case TargetRefresh::CaretOnly:
      return "caret only";
    case TargetRefresh::FocusMoved:
      return "focus moved";
  }
  return "read";
}

namespace {

// The context's window part and kind from what is known of the window and element.
void settle_context(TargetReading& reading) {
  AppContext& context = reading.context;
  const platform::WindowFacts& facts = reading.target.facts;
  context.exe = facts.exe;
  context.window_title = facts.title;
  context.class_name = facts.class_name;
  // The kind is taken from `table_exe`, while `exe` keeps the name as the window reported it.
  context.table_exe = reading.target.table_exe();
  context.kind = classify_app_kind(context.table_exe, context.window_title, context.class_name);
  // A web terminal overrides the kind only when the window's own kind or program allows one.
  if (reading.web_terminal && may_host_web_terminal(context.kind, context.table_exe)) {
    context.kind = AppKind::Terminal;
  }
  context.accessible_window_name = reading.window_name;
}

// The element's lasting facts (password, web terminal) and the character before its caret.
void read_element(TargetReading& reading) {
  // Reset before the early return, so a missing element leaves no facts from an earlier one.
  reading.password = false;
  reading.web_terminal = false;
  reading.context.char_before_caret.reset();
  if (!reading.element) return;
  auto password = reading.element->is_password();
  reading.password = password.value_or(true);  // unanswered: never read as text
  if (!reading.password) {
    reading.context.char_before_caret =
        char_before_caret_in(reading.element->text_before_caret(kCaretReach));
  }
  const std::string table_exe = reading.target.table_exe();
  // The kind is computed from the window here because `settle_context` runs after this and
  // `context.kind` may still describe the previous window.
  const AppKind by_window =
      classify_app_kind(table_exe, reading.target.facts.title, reading.target.facts.class_name);
  reading.web_terminal =
      may_host_web_terminal(by_window, table_exe) && is_web_terminal(*reading.element);
}

}  // namespace

// The focus-change counter is read before the element, so a change that arrives during this read
// differs at the next refresh and is read then.
TargetReading read_target(platform::DesktopWindows& windows,
                          platform::Accessibility& accessibility) {
  TargetReading reading;
  reading.target = foreground_window_info(windows);
  reading.focus_changes = accessibility.focus_changes();
  reading.element = accessibility.focused_element(reading.target.facts.pid);
  read_element(reading);
  // The accessible window name is fetched only for browsers; for other programs it stays empty.
  if (is_browser_exe(reading.target.table_exe())) {
    reading.window_name = accessibility.active_window_name(reading.target.facts.pid);
  }
  settle_context(reading);
  reading.how = TargetRefresh::Read;
  return reading;
}

void refresh_target(TargetReading& reading, platform::DesktopWindows& windows,
                    platform::Accessibility& accessibility) {
  // Whether the focus moved to another window is told by the active window alone; the same
  // window keeps its program, class and kind, and only its title may have changed (a page
  // loaded): that is all that is read of it again.
  std::optional<std::string> title = windows.title_if_foreground(reading.target.window);
  // No title means this window is no longer in front: everything is read afresh and marked as a
  // focus move.
  if (!title) {
    reading = read_target(windows, accessibility);
    reading.how = TargetRefresh::FocusMoved;
    return;
  }
  // The title is refreshed even when nothing else changed, so a browser's kind follows the loaded
  // page.
  reading.target.facts.title = std::move(*title);
  const std::uint64_t changes = accessibility.focus_changes();
  if (changes != reading.focus_changes) {
    // Some program reported a focus change: ask where the focus is (the layer knows it from
    // the report), and read the element whole when it is another one.
    reading.focus_changes = changes;
    auto element = accessibility.focused_element(reading.target.facts.pid);
    // Both elements must exist to be the same; two missing elements count as different and are
    // read again.
    const bool same = element && reading.element && element->same_element(*reading.element);
    if (!same) {
      reading.element = std::move(element);
      read_element(reading);
      settle_context(reading);
      reading.how = TargetRefresh::FocusMoved;
      return;
    }
  }
  // The window name and element facts are kept; only the character before the caret is read again,
  // and never in a password field.
  reading.context.char_before_caret.reset();
  if (reading.element && !reading.password) {
    reading.context.char_before_caret =
        char_before_caret_in(reading.element->text_before_caret(kCaretReach));
  }
  // Settled again because the new title alone can change a browser's kind.
  settle_context(reading);
  reading.how = TargetRefresh::CaretOnly;
}

}  // namespace sorv_lib::desktop
