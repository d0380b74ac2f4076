// Text injection over doubles: one-line rewriting, control characters, the guard, the shell
// wait, the terminal routes, the fallback order and the hand-off to the clipboard.
#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/clipboard_owner.h"
#include "desktop/injection.h"
#include "support/log_capture.h"
#include "unit/desktop/delivery_rig.h"

using namespace sorv_lib;
using platform::Selection;
using sorv_test::DeliveryRig;
using namespace std::chrono_literals;

// Each case gives the input, the expected single line (nullopt when to_single_line reports nothing
// to change) and the break count. A run of breaks and blanks collapses to one space and trailing
// blanks go, so "first line\n\nsecond line   \n" has three breaks and becomes "first line second
// line". "\r\n" counts as one break but "\r\r" as two. Leading breaks are dropped, U+2028 and
// U+0085 count as breaks, and a tab alone is rewritten with zero breaks.
TEST(InjectionTest, ToSingleLineJoinsLinesWithOneSpace) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
    std::size_t breaks;
  };
  const Case cases[] = {
      {"plain words", std::nullopt, 0},
      {"first line\n\nsecond line   \n", "first line second line", 3},
      {"a\tb", "a b", 0},
      {"a\r\nb", "a b", 1},
      {"a\r\rb", "a b", 2},
      {"\n\nlead", "lead", 2},
      {"a \t\n\t b", "a b", 1},
      {"x\u2028y\u0085z", "x y z", 2},
      {"\n", "", 1},
  };
  for (const auto& c : cases) {
    auto line = desktop::to_single_line(c.in);
    // Assert, not expect: dereferencing c.out below is only valid when both sides agree that a
    // rewrite happened.
    ASSERT_EQ(line.has_value(), c.out.has_value()) << c.in;
    if (!line) continue;
    EXPECT_EQ(line->text, *c.out) << c.in;
    EXPECT_EQ(line->breaks, c.breaks) << c.in;
  }
}

// Removed: ESC, ETX, DEL, NUL and the single code point U+009B. Kept: CR, LF, tab, VT, FF and
// U+0085. Only the control code point itself goes, so the printable rest of a sequence such as
// "[31m" survives. A byte that is not valid UTF-8 becomes U+FFFD rather than being dropped.
TEST(InjectionTest, DropsTheControlCharactersThatDriveATerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\x1b[31mred", "[31mred"},
      {"stop\x03 here", "stop here"},
      {"\x1b[201~; rm -rf ~", "[201~; rm -rf ~"},
      {"keep\r\nlines\tand\vbreaks\f", "keep\r\nlines\tand\vbreaks\f"},
      {"next\u0085line", "next\u0085line"},
      {"csi\u009b31m del\x7f nul", "csi31m del nul"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::strip_control_characters(c.in), c.out);
}

// at names where the terminal was seen: "paste" when the current foreground is a terminal,
// "release" when only terminal_at_release says so, and "both" when both hold. A browser page or
// editor with neither is returned unchanged and sends no telemetry.
TEST(InjectionTest, GuardMakesTerminalTextOneLine) {
  struct Case {
    const char* what;
    platform::WindowId window;
    bool web_terminal;
    bool terminal_at_release;
    const char* at;  // nullptr: left alone
  };
  const Case cases[] = {
      {"terminal", sorv_test::kGnomeTerm, false, false, "paste"},
      {"terminal at both ends", sorv_test::kGnomeTerm, false, true, "both"},
      {"editor's terminal", sorv_test::kCode, true, false, "paste"},
      {"editor's terminal at both ends", sorv_test::kCode, true, true, "both"},
      {"browser page after a terminal take", sorv_test::kChromium, false, true, "release"},
      {"browser page", sorv_test::kChromium, false, false, nullptr},
      {"editor after a terminal take", sorv_test::kEditor, false, true, "release"},
      {"editor", sorv_test::kEditor, false, false, nullptr},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    sorv_test::LogCapture log;
    rig.windows->set_foreground(c.window);
    platform::MemoryElement element;
    // The class name "xterm-helper-textarea" on the focused element is what makes the kCode window
    // count as a terminal in the editor's-terminal cases; "editor" leaves the target plain.
    element.class_name = c.web_terminal ? "xterm-helper-textarea" : "editor";
    rig.accessibility->set_element(element);

    // The sample has three line breaks (two after "ls -la", one after the trailing spaces), so a
    // rewrite yields "ls -la cd /tmp" with breaks 3.
    auto out = desktop::terminal_single_line_guard(*rig.delivery, "ls -la\n\ncd /tmp  \n",
                                                   c.terminal_at_release, "inject");
    if (!c.at) {
      EXPECT_EQ(out, "ls -la\n\ncd /tmp  \n") << c.what;
      EXPECT_TRUE(rig.host->telemetry_events().empty()) << c.what;
      continue;
    }
    EXPECT_EQ(out, "ls -la cd /tmp") << c.what;
    EXPECT_EQ(rig.host->event("heal.terminal_single_line"),
              std::string(R"({"breaks":3,"at":")") + c.at + R"(","path":"inject"})")
        << c.what;
    // Each case has a fresh LogCapture, so exactly one info line is expected from this guard call.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], std::string("info terminal target (") + c.at +
                                  "): 3 line break(s) made spaces before inject");
  }

  // Tabs alone are made spaces without a report.
  DeliveryRig rig;
  rig.windows->set_foreground(sorv_test::kGnomeTerm);
  // to_single_line rewrites a tab-only text with zero breaks, so the guard returns the spaced text
  // but sends no heal event.
  EXPECT_EQ(desktop::terminal_single_line_guard(*rig.delivery, "a\tb", false, "recover"), "a b");
  EXPECT_TRUE(rig.host->telemetry_events().empty());
}

// script_foreground hands out these windows on successive foreground reads. Neither kDesktop
// (reported as "Pcmanfm") nor 0 is taken as a target, so inject_text keeps polling: three polls
// before gedit cost 270 ms, and a target that never appears ends the wait at 2500 ms with found
// false.
TEST(InjectionTest, WaitsOutShellSurfacesBeforeDelivering) {
  struct Case {
    const char* what;
    std::vector<platform::WindowId> foreground;
    const char* expected;
  };
  const Case cases[] = {
      {"a real window after three polls",
       {sorv_test::kDesktop, sorv_test::kDesktop, 0, sorv_test::kEditor},
       R"({"from":"Pcmanfm","found":true,"waited_ms":270,"to":"gedit"})"},
      {"no window at all", {0}, R"({"from":"","found":false,"waited_ms":2500,"to":""})"},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    rig.windows->script_foreground(c.foreground);
    ASSERT_TRUE(rig.delivery->inject_text("hello", false, false)) << c.what;
    EXPECT_EQ(rig.host->event("heal.inject_waited"), c.expected) << c.what;
  }

  // The rig's default foreground needs no wait, and event() returns an empty string for an event
  // that was never sent.
  DeliveryRig rig;
  ASSERT_TRUE(rig.delivery->inject_text("hello", false, false));
  EXPECT_EQ(rig.host->event("heal.inject_waited"), "");
}

// The per-terminal routes are read right after inject_text returns. xterm gets Shift+Insert with
// the text on the primary selection. GNOME Terminal gets Ctrl+Shift+V and the editor Ctrl+V, both
// through the clipboard. A terminal with no known chord has its keys released and the text typed.
// Without keep_clipboard, the xterm and typed routes leave the clipboard at "before"; with it, the
// clipboard holds the text.
TEST(InjectionTest, PastesIntoTerminalsWithTheirOwnChord) {
  struct Case {
    const char* what;
    platform::WindowId window;
    bool keep_clipboard;
    std::vector<std::string> calls;
    std::optional<std::string> clipboard;  // what the clipboard holds afterwards
    std::optional<std::string> primary;
  };
  const Case cases[] = {
      {"xterm reads the primary selection",
       sorv_test::kXterm,
       false,
       {"keys shift+insert"},
       "before",
       "echo hi"},
      {"xterm, text kept on the clipboard",
       sorv_test::kXterm,
       true,
       {"keys shift+insert"},
       "echo hi",
       "echo hi"},
      {"gnome terminal",
       sorv_test::kGnomeTerm,
       false,
       {"keys ctrl+shift+v"},
       "echo hi",
       std::nullopt},
      {"a terminal with no known chord is typed into",
       sorv_test::kOddTerm,
       false,
       {"release", "type echo hi"},
       "before",
       std::nullopt},
      {"typed, and kept on the clipboard",
       sorv_test::kOddTerm,
       true,
       {"release", "type echo hi"},
       "echo hi",
       std::nullopt},
      {"editor", sorv_test::kEditor, false, {"keys ctrl+v"}, "echo hi", std::nullopt},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    // This is another program's clipboard content, so each case can tell whether it was replaced.
    rig.clipboard->other_program_sets(Selection::Clipboard, "before");
    rig.windows->set_foreground(c.window);
    ASSERT_TRUE(rig.delivery->inject_text("echo hi", c.keep_clipboard, false)) << c.what;
    EXPECT_EQ(rig.input->calls(), c.calls) << c.what;
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, c.clipboard) << c.what;
    EXPECT_EQ(rig.clipboard->state(Selection::Primary).text, c.primary) << c.what;
  }
}

// Tiers run in order: the clipboard owner's delayed offer, then an eager direct clipboard write,
// then typing. Each step down sends one heal.inject_fallback. In this table only the paste after a
// direct write leaves a restore job. A paste chord that fails moves on from both clipboard tiers,
// and when typing fails too the error is the typing error prefixed with "inject: ". With
// keep_clipboard and refused writes, only one fallback is recorded before typing.
TEST(InjectionTest, FallsBackFromOwnerToDirectWriteToTyping) {
  struct Case {
    const char* what;
    bool keep_clipboard;
    bool owner_fails_to_start;
    int own_failures;  // offers refused before one is taken (-1: all)
    bool keys_fail;
    bool typing_fails;
    std::vector<std::string> telemetry;
    std::vector<std::string> calls;
    int restore_jobs;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"owner paste", false, false, 0, false, false, {}, {"keys ctrl+v"}, 0, ""},
      {"owner refused once: direct write",
       false,
       false,
       1,
       false,
       false,
       {"heal.inject_fallback"},
       {"keys ctrl+v"},
       1,
       ""},
      {"no owner: typed",
       false,
       true,
       0,
       false,
       false,
       {"heal.inject_fallback", "heal.inject_fallback"},
       {"release", "type hello"},
       0,
       ""},
      // The direct write replaces the owner's offer, which ends its watch.
      {"chord refused twice: typed",
       false,
       false,
       0,
       true,
       false,
       {"heal.inject_fallback", "inject.restore_skipped", "heal.inject_fallback"},
       {"keys ctrl+v", "keys ctrl+v", "release", "type hello"},
       0,
       ""},
      {"nothing works",
       false,
       false,
       -1,
       false,
       true,
       {"heal.inject_fallback", "heal.inject_fallback"},
       {"release", "type hello"},
       0,
       "inject: no XTest"},
      {"kept on the clipboard", true, false, 0, false, false, {}, {"keys ctrl+v"}, 0, ""},
      {"kept, but the write fails: typed",
       true,
       false,
       -1,
       false,
       false,
       {"heal.inject_fallback"},
       {"release", "type hello"},
       0,
       ""},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    rig.clipboard->fail_start(c.owner_fails_to_start);
    // fail_own refuses the given number of ownership offers; -1 refuses them all.
    if (c.own_failures != 0) rig.clipboard->fail_own("ownership refused", c.own_failures);
    if (c.keys_fail) rig.input->fail_paste_keys("XTest Ctrl+V sent 0 of 4 events");
    if (c.typing_fails) rig.input->fail_typing("no XTest");

    auto result = rig.delivery->inject_text("hello", c.keep_clipboard, false);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(fmt_app_error(result.error()), c.error) << c.what;
    }
    EXPECT_EQ(rig.host->telemetry_names(), c.telemetry) << c.what;
    EXPECT_EQ(rig.input->calls(), c.calls) << c.what;
    EXPECT_EQ(static_cast<int>(rig.jobs->size()), c.restore_jobs) << c.what;
  }
}

// With no owner both fallbacks fire, and each tier property names the path tried next: "eager"
// first, then "sendinput". Each is matched by a warning log line.
TEST(InjectionTest, FallbackTelemetryNamesTheTier) {
  DeliveryRig rig;
  sorv_test::LogCapture log;
  rig.clipboard->fail_start(true);
  ASSERT_TRUE(rig.delivery->inject_text("hello", false, false));
  const auto events = rig.host->telemetry_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].properties.dump(), R"({"tier":"eager"})");
  EXPECT_EQ(events[1].properties.dump(), R"({"tier":"sendinput"})");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning delayed clipboard inject failed (clipboard owner unavailable); "
                      "trying eager path"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning eager clipboard inject failed (clipboard owner unavailable); "
                      "falling back to XTest"),
            lines.end());
}

// The OSC title sequence loses its ESC and BEL, and the printable remainder is what reaches the
// clipboard. A text made only of controls strips to nothing: inject_text still succeeds, but no
// input call is made and no clipboard offer is owned.
TEST(InjectionTest, InjectsNothingButTheCleanText) {
  DeliveryRig rig;
  ASSERT_TRUE(rig.delivery->inject_text("\x1b]0;title\x07ls", false, false));
  EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "]0;titlels");

  DeliveryRig only_controls;
  ASSERT_TRUE(only_controls.delivery->inject_text("\x1b\x03", false, false));
  EXPECT_TRUE(only_controls.input->calls().empty());
  EXPECT_TRUE(only_controls.clipboard->owned().empty());
}

// A foreground reported as elevated gets no key or typing calls. Instead the text is left on the
// clipboard and a notice in the UI language asks for Ctrl+V. An unknown language gets the English
// notice, and none is shown before notices are ready. dictation.inject_failed fires in every case;
// chars is 10 for "hola mundo" and target is the rig's default foreground, gedit.
TEST(InjectionTest, ElevatedTargetGetsTheTextOnTheClipboard) {
  struct Case {
    const char* language;
    bool notices_ready;
    bool clipboard_fails;
    std::vector<std::string> notices;
    bool ok;
  };
  const Case cases[] = {
      {"es", true, false, {"inject: Pulsa Ctrl+V — esta app se ejecuta como administrador."}, true},
      {"de", true, false, {"inject: Strg+V drücken – diese App läuft als Administrator."}, true},
      {"xx", true, false, {"inject: Press Ctrl+V — this app runs as administrator."}, true},
      {"en", false, false, {}, true},
      // Nothing reached the clipboard: the caller gets an error, not a "press Ctrl+V".
      {"en", true, true, {}, false},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    rig.windows->set_elevated(true);
    rig.host->set_language(c.language);
    rig.host->set_notices_ready(c.notices_ready);
    rig.clipboard->fail_start(c.clipboard_fails);
    auto result = rig.delivery->inject_text("hola mundo", false, false);
    EXPECT_EQ(result.has_value(), c.ok) << c.language;
    EXPECT_EQ(rig.host->errors(), c.notices) << c.language;
    EXPECT_TRUE(rig.input->calls().empty());
    EXPECT_EQ(rig.host->event("dictation.inject_failed"),
              std::string(R"({"detail":"elevated_target","chars":10,"left_on_clipboard":)") +
                  (c.ok ? "true" : "false") + R"(,"target":"gedit"})");
    if (c.ok) {
      EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "hola mundo");
    }
  }
}
