// Classification of the foreground application and the character before its caret.
#include <gtest/gtest.h>

#include <functional>

#include "desktop/app_context.h"
#include "platform/memory/memory_desktop.h"

using namespace sorv_lib;
using desktop::AppKind;

// Each row gives the executable, window title and window class, and the kind classify_app_kind
// must return. The rows show the class deciding first, then the executable compared in any case,
// and only then, for a browser executable, a keyword in its title.
TEST(ForegroundContextTest, ClassifiesByClassThenExecutableThenBrowserTitle) {
  struct Case {
    const char* exe;
    const char* title;
    const char* class_name;
    AppKind kind;
  };
  // The notepad.exe and msedge.exe rows share one title: by executable it is Docs, while in a
  // browser with no keyword it is Other.
  const Case cases[] = {
      // The keyword nearest the end of a browser title wins.
      {"chrome.exe", "Slack digest - Inbox (3) - me@example.com - Gmail", "", AppKind::Email},
      {"chrome.exe", "Notes from Slack - Google Docs", "", AppKind::Docs},
      {"firefox.exe", "claude vs chatgpt", "", AppKind::AiChat},
      {"msedge.exe", "Quarterly plan", "", AppKind::Other},
      {"notepad.exe", "Quarterly plan", "", AppKind::Docs},
      // Keywords only count in browsers.
      {"gedit", "Gmail", "", AppKind::Other},
      // The console classes win over any executable, whatever the case.
      {"code.exe", "", "CASCADIA_HOSTING_WINDOW_CLASS", AppKind::Terminal},
      {"", "", "Putty", AppKind::Terminal},
      {"CODE.EXE", "", "", AppKind::Code},
      {"thunderbird.exe", "", "", AppKind::Email},
      {"soffice.bin", "", "", AppKind::Docs},
      {"slack.exe", "", "", AppKind::WorkChat},
      {"signal.exe", "", "", AppKind::PersonalChat},
      {"claude.exe", "", "", AppKind::AiChat},
      {"kitty.exe", "", "", AppKind::Terminal},
      // A program that cannot be read is judged by class and title only.
      {"", "Gmail", "Chromium", AppKind::Other},
  };
  // The streamed triple names the failing row, because the check itself shows only the two kinds.
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::classify_app_kind(c.exe, c.title, c.class_name), c.kind)
        << c.exe << " / " << c.title << " / " << c.class_name;
  }
  // Only the two-word kinds are checked for their snake_case names.
  EXPECT_EQ(desktop::app_kind_name(AppKind::PersonalChat), "personal_chat");
  EXPECT_EQ(desktop::app_kind_name(AppKind::AiChat), "ai_chat");
}

// The rows show xterm-helper-textarea matching as a whole token in any case beside other tokens,
// but not inside a longer token. TermControl is accepted alone but not as "termcontrol" beside
// another word. A name must be Terminal and a number, with outer spaces or a trailing comma part
// allowed, and nothing else.
TEST(ForegroundContextTest, TellsWebTerminalsByClassOrName) {
  struct Case {
    const char* class_name;
    const char* name;
    bool terminal;
  };
  const Case cases[] = {
      {"xterm-helper-textarea", "", true},
      {"monaco XTERM-HELPER-TEXTAREA\tfocus", "", true},
      {"xterm-helper-textarea-extra", "", false},
      {"TermControl", "", true},
      {"termcontrol wide", "", false},
      {"", "Terminal 1", true},
      {"", "  terminal 3, bash ", true},
      {"", "Terminal x", false},
      {"", "Terminals 2", false},
      {"editor", "main.cpp", false},
  };
  // One fake is reused, and set_element replaces the focused element before each lookup, so no row
  // sees the one before it.
  platform::MemoryAccessibility accessibility;
  for (const auto& c : cases) {
    accessibility.set_element(platform::MemoryElement{c.class_name, c.name});
    auto element = accessibility.focused_element(0);
    // Stops this test before the dereference if the fake returns no element.
    ASSERT_TRUE(element);
    EXPECT_EQ(desktop::is_web_terminal(*element), c.terminal) << c.class_name << "|" << c.name;
  }
}

// read_char_before_caret returns the last character before the caret and a flag that is true when
// nothing precedes it. It returns nullopt for a password field, for a failed password query and
// for an element with no text.
TEST(ForegroundContextTest, ReadsTheCharacterBeforeTheCaret) {
  using platform::TextBeforeCaret;
  struct Case {
    const char* what;
    platform::MemoryElement element;
    std::optional<desktop::CharBeforeCaret> expected;
  };
  // Only the text before the caret is set, so every other element field keeps its default.
  auto with_text = [](std::u32string before) {
    platform::MemoryElement e;
    e.before_caret = std::move(before);
    return e;
  };
  // A password query that gets no answer is modelled by nullopt, and its row expects no reading,
  // the same as a real password field.
  platform::MemoryElement password = with_text(U"secret");
  password.is_password = true;
  platform::MemoryElement unanswered = with_text(U"abc");
  unanswered.is_password = std::nullopt;
  // Neither before_caret nor span is set here.
  platform::MemoryElement no_text;
  platform::MemoryElement short_empty;
  // Both spans carry empty text and differ only in the first value, 5 here and 24 below. The first
  // row reads as the start of a field, and the second gives no reading.
  short_empty.span = TextBeforeCaret{5, ""};
  platform::MemoryElement full_empty;
  full_empty.span = TextBeforeCaret{24, ""};

  // The long row puts 100 characters before the period, and the emoji row needs a character beyond
  // 16 bits to come back whole as one character.
  const Case cases[] = {
      {"start of an empty field", with_text(U""), desktop::CharBeforeCaret{"", true}},
      {"after a space", with_text(U"Hello "), desktop::CharBeforeCaret{" ", false}},
      {"long text", with_text(std::u32string(100, U'x') + U"."),
       desktop::CharBeforeCaret{".", false}},
      {"emoji", with_text(U"ok \U0001F44D"), desktop::CharBeforeCaret{"\U0001F44D", false}},
      {"password field", password, std::nullopt},
      {"password query fails", unanswered, std::nullopt},
      {"no text", no_text, std::nullopt},
      {"short span without text", short_empty, desktop::CharBeforeCaret{"", true}},
      {"full span without text", full_empty, std::nullopt},
  };
  platform::MemoryAccessibility accessibility;
  for (const auto& c : cases) {
    accessibility.set_element(c.element);
    auto element = accessibility.focused_element(0);
    // No ASSERT precedes the dereference, so each row relies on the fake returning the element
    // just set.
    EXPECT_EQ(desktop::read_char_before_caret(*element), c.expected) << c.what;
  }
}

// A Linux name without .exe, "code", still classifies as Code. The element lookup must go to the
// foreground window's pid, 4242.
TEST(ForegroundContextTest, CaptureClassifiesLinuxProgramsByTheirKnownNames) {
  platform::MemoryDesktopWindows windows;
  platform::MemoryAccessibility accessibility;
  windows.set_facts(7, platform::WindowFacts{"code", "code.exe", "main.cpp - Code", "Code", 4242});
  windows.set_foreground(7);

  platform::MemoryElement editor;
  editor.class_name = "inputarea monaco-mouse-cursor-text";
  editor.before_caret = U"int x";
  accessibility.set_element(editor);
  auto context = desktop::capture_app_context(windows, accessibility);
  // The first WindowFacts value, "code", is what appears as exe, not "code.exe".
  EXPECT_EQ(context.exe, "code");
  EXPECT_EQ(context.window_title, "main.cpp - Code");
  EXPECT_EQ(context.class_name, "Code");
  EXPECT_EQ(context.kind, AppKind::Code);
  EXPECT_EQ(context.char_before_caret, (desktop::CharBeforeCaret{"x", false}));
  // asked_pid records which process the focused element was requested from.
  EXPECT_EQ(accessibility.asked_pid(), 4242);

  // The integrated terminal of the same editor.
  platform::MemoryElement terminal;
  terminal.class_name = "xterm-helper-textarea";
  terminal.before_caret = U"$ ";
  accessibility.set_element(terminal);
  // The window is unchanged, so the focused element's class alone turns the kind from Code to
  // Terminal.
  EXPECT_EQ(desktop::capture_app_context(windows, accessibility).kind, AppKind::Terminal);

  // No foreground window, no element: an empty context of kind Other.
  windows.set_foreground(0);
  accessibility.set_element(std::nullopt);
  context = desktop::capture_app_context(windows, accessibility);
  EXPECT_EQ(context.exe, "");
  EXPECT_EQ(context.kind, AppKind::Other);
  EXPECT_FALSE(context.char_before_caret);
}

// A take reads its target when it starts and refreshes it at the stop: only the character
// before the caret while the focus stayed, the whole target when it moved; no new search for
// the element unless some program reported a focus change.
TEST(ForegroundContextTest, RefreshAtTheStopReadsAgainOnlyWhatMayHaveChanged) {
  using desktop::TargetRefresh;
  using platform::MemoryAccessibility;
  using platform::MemoryDesktopWindows;
  using platform::MemoryElement;
  // The class defaults to "field", which matches no terminal class, so the window decides the kind
  // unless a case passes another class.
  auto field = [](std::u32string before, std::string class_name = "field") {
    MemoryElement e;
    e.class_name = std::move(class_name);
    e.before_caret = std::move(before);
    return e;
  };
  struct Case {
    const char* what;
    std::optional<MemoryElement> at_start;
    // Changes the fakes between read_target and refresh_target to play what happened during the
    // take.
    std::function<void(MemoryDesktopWindows&, MemoryAccessibility&)> meanwhile;
    TargetRefresh how;
    std::optional<desktop::CharBeforeCaret> caret;
    AppKind kind;
    // Counts only the element searches made by refresh_target, against the count taken after
    // read_target.
    int new_lookups;
  };
  const Case cases[] = {
      {"the field got more text, the focus stayed", field(U"Hello"),
       [](auto&, auto& a) { a.set_before_caret(U"Hello world."); }, TargetRefresh::CaretOnly,
       desktop::CharBeforeCaret{".", false}, AppKind::Other, 0},
      {"the same element took the focus again (a keyboard grab ended)", field(U"Hello"),
       [](auto&, auto& a) {
         a.set_before_caret(U"Hello ");
         // The same element is reported focused again: the refresh searches once and finds it
         // unchanged, so it stays CaretOnly.
         a.refocus();
       },
       TargetRefresh::CaretOnly, desktop::CharBeforeCaret{" ", false}, AppKind::Other, 1},
      {"another element of the window took the focus", field(U"Hello"),
       [&](auto&, auto& a) { a.set_element(field(U"", "xterm-helper-textarea")); },
       TargetRefresh::FocusMoved, desktop::CharBeforeCaret{"", true}, AppKind::Terminal, 1},
      {"another window is active", field(U"Hello"),
       [&](auto& w, auto& a) {
         // Window 8 has its own pid, 5151, and a thunderbird executable, so the refresh must
         // follow the new foreground and reclassify the target as Email.
         w.set_facts(8, platform::WindowFacts{"thunderbird", "thunderbird.exe",
                                              "Write: (no "
                                              "subject)",
                                              "thunderbird", 5151});
         w.set_foreground(8);
         a.set_element(field(U"Dear"));
       },
       TargetRefresh::FocusMoved, desktop::CharBeforeCaret{"r", false}, AppKind::Email, 1},
      {"the page in the same window changed its title", field(U"Hi"),
       [](auto& w, auto&) {
         // Only window 7's title changes, to one ending in Gmail. The kind becomes Email with no
         // new element search, since a title change is no focus change.
         w.set_facts(7, platform::WindowFacts{"chromium", "chrome.exe", "Inbox - Gmail - Chromium",
                                              "Chromium", 4242});
       },
       TargetRefresh::CaretOnly, desktop::CharBeforeCaret{"i", false}, AppKind::Email, 0},
      {"a password field is never read",
       [] {
         // Text is set and changed meanwhile, yet the expected reading stays nullopt.
         MemoryElement e;
         e.is_password = true;
         e.before_caret = U"secret";
         return e;
       }(),
       [](auto&, auto& a) { a.set_before_caret(U"secret2"); }, TargetRefresh::CaretOnly,
       std::nullopt, AppKind::Other, 0},
      {"no element at the start and no focus change since: no new search", std::nullopt,
       [](auto&, auto&) {}, TargetRefresh::CaretOnly, std::nullopt, AppKind::Other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh fakes per row keep lookup counts and state from leaking between cases. Each row starts
    // in window 7, a Chromium page whose title holds no keyword.
    MemoryDesktopWindows windows;
    MemoryAccessibility accessibility;
    windows.set_facts(
        7, platform::WindowFacts{"chromium", "chrome.exe", "Notes - Chromium", "Chromium", 4242});
    windows.set_foreground(7);
    accessibility.set_element(c.at_start);
    desktop::TargetReading reading = desktop::read_target(windows, accessibility);
    // The first reading reports Read whatever it found, even with no element.
    EXPECT_EQ(reading.how, TargetRefresh::Read);
    // The snapshot is taken after the first read, so only the refresh's searches are counted.
    const int lookups = accessibility.lookups();
    c.meanwhile(windows, accessibility);
    desktop::refresh_target(reading, windows, accessibility);
    EXPECT_EQ(reading.how, c.how);
    EXPECT_EQ(reading.context.char_before_caret, c.caret);
    EXPECT_EQ(reading.context.kind, c.kind);
    EXPECT_EQ(accessibility.lookups() - lookups, c.new_lookups);
  }
}

// Chromium names a private window only in its accessibility tree: a browser's window name is
// read from there; another program's is never asked for.
TEST(ForegroundContextTest, ABrowsersWindowNameComesFromItsAccessibilityTree) {
  platform::MemoryDesktopWindows windows;
  platform::MemoryAccessibility accessibility;
  // The tree's name differs from the title only by the Incognito suffix, which shows which source
  // filled the field.
  accessibility.set_active_window_name("about:blank - Chromium (Incognito)");
  windows.set_facts(7, platform::WindowFacts{"chromium", "chrome.exe", "about:blank - Chromium",
                                             "Chromium", 4242});
  windows.set_foreground(7);
  EXPECT_EQ(desktop::capture_app_context(windows, accessibility).accessible_window_name,
            "about:blank - Chromium (Incognito)");
  // The pid is the same but the window is gedit's, so the name is expected empty even though the
  // fake still holds one.
  windows.set_facts(7, platform::WindowFacts{"gedit", "", "notes (Incognito)", "Gedit", 4242});
  EXPECT_EQ(desktop::capture_app_context(windows, accessibility).accessible_window_name, "");
}
