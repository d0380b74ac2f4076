// The clipboard owner's watch of a paste: the timer rules, the restore, and the recovery of a
// paste that nobody read.
#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/clipboard.h"
#include "desktop/clipboard_owner.h"
#include "desktop/injection.h"
#include "support/log_capture.h"
#include "unit/desktop/delivery_rig.h"

using namespace sorv_lib;
using desktop::TimerStep;
using platform::Selection;
using sorv_test::DeliveryRig;
using namespace std::chrono_literals;

TEST(ClipboardOwnerTest, TimerRules) {
  const platform::MonoTime t0{std::chrono::seconds(100)};
  auto paste = [&](std::optional<std::chrono::milliseconds> pasted,
                   std::optional<std::chrono::milliseconds> rendered, bool live = true) {
    desktop::PendingPaste p;
    p.live = live;
    if (pasted) p.pasted_at = t0 + *pasted;
    if (rendered) p.rendered_at = t0 + *rendered;
    return std::optional<desktop::PendingPaste>(p);
  };
  struct Case {
    const char* what;
    std::optional<desktop::PendingPaste> pending;
    std::chrono::milliseconds now;
    TimerStep step;
  };
  const Case cases[] = {
      {"nothing pending", std::nullopt, 0ms, TimerStep::KeepWaiting},
      {"no longer watched", paste(0ms, std::nullopt, false), 0ms, TimerStep::StopTimer},
      {"chord not yet reported", paste(std::nullopt, std::nullopt), 9000ms, TimerStep::KeepWaiting},
      {"rendered 399 ms ago", paste(0ms, 401ms), 800ms, TimerStep::KeepWaiting},
      {"pasted 799 ms ago", paste(0ms, 0ms), 799ms, TimerStep::KeepWaiting},
      {"settled", paste(0ms, 400ms), 800ms, TimerStep::Restore},
      {"rendered before the report", paste(100ms, 0ms), 900ms, TimerStep::Restore},
      {"unread for 4999 ms", paste(0ms, std::nullopt), 4999ms, TimerStep::KeepWaiting},
      {"unread for 5 s", paste(0ms, std::nullopt), 5000ms, TimerStep::Recover},
  };
  const desktop::DeliveryTimings timings;
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::owner_timer_step(c.pending, t0 + c.now, timings), c.step) << c.what;
  }
}

// A target fetches a paste's text only when it asks: a second paste offered before the first was
// read would hand the second text to both. It waits for the first to be read, for a while.
// The next paste waits a while for the last one to be read. One nobody read by then went
// nowhere (a window that takes no text, or the grab of a key pressed as its chord went out): it
// is recovered first, so its words come before the next ones instead of being dropped.
TEST(ClipboardOwnerTest, ASecondPasteWaitsForTheFirstToBeRead) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "the first paste was read" : "nobody reads the first paste");
    DeliveryRig rig;
    rig.clipboard->other_program_sets(Selection::Clipboard, "before");
    std::vector<platform::MonoTime> keys_at;
    rig.input->on_paste(
        [&](platform::PasteKeys) { keys_at.push_back(rig.clock->now_monotonic()); });
    ASSERT_TRUE(rig.delivery->inject_text("first", false, false));
    if (read) {
      EXPECT_EQ(rig.clipboard->watched_program_reads(Selection::Clipboard), "first");
    }
    ASSERT_TRUE(rig.delivery->inject_text("second", false, false));
    ASSERT_EQ(keys_at.size(), 2u);
    if (read) {
      EXPECT_LT(keys_at[1] - keys_at[0], 100ms);
      EXPECT_EQ(rig.input->calls(), (std::vector<std::string>{"keys ctrl+v", "keys ctrl+v"}));
    } else {
      EXPECT_GE(keys_at[1] - keys_at[0], 1500ms);
      EXPECT_EQ(rig.input->calls(),
                (std::vector<std::string>{"keys ctrl+v", "release", "type first", "keys ctrl+v"}));
      EXPECT_EQ(rig.host->event("inject.no_consumer"),
                R"({"timeout_ms":1500,"chars":5,"target":"gedit"})");
    }
    // The second paste is read, and the user's own clipboard comes back after it.
    EXPECT_EQ(rig.clipboard->watched_program_reads(Selection::Clipboard), "second");
    rig.tick_for(1s);
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "before");
  }
}

TEST(ClipboardOwnerTest, ReadPasteIsRestoredAfterItSettles) {
  DeliveryRig rig;
  rig.clipboard->other_program_sets(Selection::Clipboard, "before");
  rig.input->on_paste([&](platform::PasteKeys) {
    // The editor reads the paste 100 ms later, and once more after that.
    rig.clock->advance(100ms);
    EXPECT_EQ(rig.clipboard->watched_program_reads(Selection::Clipboard), "dictated");
  });
  ASSERT_TRUE(rig.delivery->inject_text("dictated", false, false));
  auto pending = rig.delivery->owner().pending();
  ASSERT_TRUE(pending && pending->live && pending->rendered_at && pending->pasted_at);
  EXPECT_EQ(pending->previous.text, "before");
  EXPECT_EQ(pending->target, sorv_test::kEditor);
  const auto first_render = *pending->rendered_at;
  EXPECT_EQ(rig.clipboard->timer(), 200ms);

  rig.clock->advance(50ms);
  rig.clipboard->watched_program_reads(Selection::Clipboard);
  EXPECT_EQ(rig.delivery->owner().pending()->rendered_at, first_render);

  // Pasted at P (render at P - 0, report at P): restore at the first tick at least 800 ms on.
  for (int tick = 1; tick <= 3; ++tick) {
    rig.clock->advance(200ms);
    rig.clipboard->fire_timer();
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "dictated") << tick;
  }
  rig.clock->advance(200ms);
  rig.clipboard->fire_timer();
  EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "before");
  EXPECT_FALSE(rig.clipboard->timer());
  EXPECT_FALSE(rig.delivery->owner().pending()->live);
  EXPECT_EQ(rig.run_jobs(), 0);
  EXPECT_TRUE(rig.host->telemetry_events().empty());
}

TEST(ClipboardOwnerTest, ChangesByOthersAreLeftAlone) {
  struct Case {
    const char* what;
    bool reported;  // the host told us that we lost the selection
    std::string skipped;
  };
  const Case cases[] = {
      {"another program took the clipboard", true, R"({"reason":"owner_lost"})"},
      {"the owner changed before the report arrived", false, R"({"reason":"seq_changed"})"},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    rig.clipboard->other_program_sets(Selection::Clipboard, "before");
    ASSERT_TRUE(rig.delivery->inject_text("dictated", false, false));
    rig.clock->advance(1s);
    if (c.reported) {
      rig.clipboard->other_program_sets(Selection::Clipboard, "theirs");
    } else {
      rig.clipboard->bump_sequence(Selection::Clipboard);
    }
    rig.tick_for(6s);
    EXPECT_FALSE(rig.clipboard->timer()) << c.what;
    EXPECT_EQ(rig.host->event("inject.restore_skipped"), c.skipped) << c.what;
    EXPECT_EQ(rig.host->event("inject.no_consumer"), "") << c.what;
    EXPECT_EQ(rig.run_jobs(), 0) << c.what;
    const auto expected = c.reported ? "theirs" : "dictated";
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, expected) << c.what;
  }
}

TEST(ClipboardOwnerTest, PrimarySelectionPasteIsWatchedAndRestoredOnItsOwn) {
  DeliveryRig rig;
  rig.windows->set_foreground(sorv_test::kXterm);
  rig.clipboard->other_program_sets(Selection::Clipboard, "clip");
  rig.clipboard->other_program_sets(Selection::Primary, "selected words");
  ASSERT_TRUE(rig.delivery->inject_text("make test", false, false));
  EXPECT_EQ(rig.clipboard->state(Selection::Primary).text, "make test");
  EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "clip");
  // A read of the clipboard is no read of the paste.
  rig.clipboard->watched_program_reads(Selection::Clipboard);
  EXPECT_FALSE(rig.delivery->owner().pending()->rendered_at);
  rig.clipboard->watched_program_reads(Selection::Primary);
  rig.tick_for(1s);
  EXPECT_EQ(rig.clipboard->state(Selection::Primary).text, "selected words");
  EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "clip");
}

// A paste into the editor that nobody reads; the test picks what happens next.
struct Unread {
  DeliveryRig rig;
  explicit Unread(platform::WindowId target = sorv_test::kEditor) {
    rig.windows->set_foreground(target);
    rig.clipboard->other_program_sets(Selection::Clipboard, "before");
    EXPECT_TRUE(rig.delivery->inject_text("dictated words", false, false));
    rig.input->clear();
  }
  // Runs the timer to the 5 s mark and the recovery that follows.
  void time_out() {
    rig.tick_for(5200ms);
    EXPECT_EQ(rig.run_jobs(), 1);
  }
};

TEST(ClipboardOwnerTest, UnreadPasteIsTypedWhereTheFocusStayed) {
  Unread u;
  sorv_test::LogCapture log;
  u.rig.tick_for(4800ms);
  EXPECT_EQ(u.rig.clipboard->timer(), 200ms);
  u.time_out();
  EXPECT_EQ(u.rig.host->event("inject.no_consumer"),
            R"({"timeout_ms":5000,"chars":14,"target":"gedit"})");
  EXPECT_EQ(u.rig.clipboard->state(Selection::Clipboard).text, "before");
  EXPECT_EQ(u.rig.input->calls(), (std::vector<std::string>{"release", "type dictated words"}));
  EXPECT_EQ(u.rig.host->event("heal.inject_fallback"),
            R"({"tier":"sendinput","after":"no_consumer","chars":14,"target":"gedit"})");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning paste was never consumed; typed 14 chars instead"),
            lines.end());
  EXPECT_TRUE(u.rig.host->errors().empty());
}

TEST(ClipboardOwnerTest, RecoveryLeavesTheTextWhereTheUserCanPasteIt) {
  struct Case {
    const char* what;
    bool focus_moves;
    bool typing_fails;
    std::optional<std::string> paste_last;
    bool paste_last_live;
    bool clipboard_write_fails;
    std::optional<std::string> clipboard;  // afterwards
    std::string notice;
    std::string event;  // dictation.inject_failed
  };
  const Case cases[] = {
      {"typing failed, no paste-last key", false, true, std::nullopt, false, false,
       "dictated words",
       "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your clipboard.",
       R"({"detail":"no_consumer, typing failed: no XTest","chars":14,"left_on_clipboard":true,"target":"gedit"})"},
      {"typing failed, paste-last key live", false, true, "Shift+Alt+Z", true, false, "before",
       "inject: <Shift+Alt+Z|en> pastes it again — it couldn't be pasted here.",
       R"({"detail":"no_consumer, typing failed: no XTest","chars":14,"left_on_clipboard":false,"target":"gedit"})"},
      {"paste-last key set but not live", false, true, "Shift+Alt+Z", false, false,
       "dictated words",
       "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your clipboard.",
       R"({"detail":"no_consumer, typing failed: no XTest","chars":14,"left_on_clipboard":true,"target":"gedit"})"},
      {"blank paste-last key", false, true, "  ", true, false, "dictated words",
       "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your clipboard.",
       R"({"detail":"no_consumer, typing failed: no XTest","chars":14,"left_on_clipboard":true,"target":"gedit"})"},
      {"focus moved to another window", true, false, std::nullopt, false, false, "dictated words",
       "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your clipboard.",
       R"({"detail":"no_consumer: focus moved before typing","chars":14,"left_on_clipboard":true,"target":"gedit","moved_to":"mousepad"})"},
      // Nothing could be written: the user hears that, not "press Ctrl+V".
      {"the clipboard cannot be written", false, true, std::nullopt, false, true, "before",
       "inject: the text could not be pasted here, and putting it on the clipboard failed "
       "(ownership refused)",
       R"({"detail":"no_consumer, typing failed: no XTest","chars":14,"left_on_clipboard":false,"target":"gedit"})"},
  };
  for (const auto& c : cases) {
    Unread u;
    u.rig.host->set_paste_last(c.paste_last, c.paste_last_live);
    if (c.typing_fails) u.rig.input->fail_typing("no XTest");
    if (c.focus_moves) u.rig.windows->set_foreground(sorv_test::kOtherEditor);
    u.rig.tick_for(5200ms);
    if (c.clipboard_write_fails) u.rig.clipboard->fail_own("ownership refused");
    EXPECT_EQ(u.rig.run_jobs(), 1) << c.what;
    EXPECT_EQ(u.rig.clipboard->state(Selection::Clipboard).text, c.clipboard) << c.what;
    EXPECT_EQ(u.rig.host->errors(), std::vector<std::string>{c.notice}) << c.what;
    EXPECT_EQ(u.rig.host->event("dictation.inject_failed"), c.event) << c.what;
  }
}

// Typed into a button, a check box or a link, the dictation's spaces and line breaks would press
// it (a dialog answered for the user): the text is left where the user can paste it instead.
TEST(ClipboardOwnerTest, RecoveryNeverTypesIntoAControlThatKeysPress) {
  struct Case {
    const char* what;
    std::optional<bool> pressed_by_keys;  // of the focused element; none: it does not answer
    bool typed;
  };
  const Case cases[] = {
      {"a button has the focus", true, false},
      {"a text field has the focus", false, true},
      {"the element does not answer", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unread u;
    platform::MemoryElement element;
    element.pressed_by_keys = c.pressed_by_keys;
    u.rig.accessibility->set_element(element);
    u.time_out();
    if (c.typed) {
      EXPECT_EQ(u.rig.input->calls(), (std::vector<std::string>{"release", "type dictated words"}));
      EXPECT_TRUE(u.rig.host->errors().empty());
      continue;
    }
    EXPECT_TRUE(u.rig.input->calls().empty());
    EXPECT_EQ(u.rig.clipboard->state(Selection::Clipboard).text, "dictated words");
    EXPECT_EQ(u.rig.host->errors(),
              std::vector<std::string>{"inject: Ctrl+V pastes it — it couldn't be pasted here; "
                                       "the text is on your clipboard."});
    EXPECT_EQ(
        u.rig.host->event("dictation.inject_failed"),
        R"({"detail":"no_consumer: the focused control takes no text","chars":14,"left_on_clipboard":true,"target":"gedit"})");
    EXPECT_EQ(u.rig.accessibility->asked_pid(),
              u.rig.windows->window_facts(sorv_test::kEditor).pid);
  }
}

// The user holds the hotkey of the next take when the recovery comes: no key of ours goes out
// until it is up (a typed key would reach the hotkey's grab and end that take), and where the
// text goes is decided then.
TEST(ClipboardOwnerTest, RecoveryWaitsUntilTheHeldHotkeyIsUp) {
  struct Case {
    const char* what;
    std::optional<platform::WindowId> focus_while_held;  // the user moves the focus meanwhile
    std::vector<std::string> calls;                      // once the hotkey is up
  };
  const Case cases[] = {
      {"the focus stays", std::nullopt, {"release", "type dictated words"}},
      {"the focus moves while the key is held", sorv_test::kOtherEditor, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unread u;
    int checks = 0;
    u.rig.host->set_hotkey_held([&] {
      if (checks >= 10) return false;
      EXPECT_TRUE(u.rig.input->calls().empty()) << "a key went out while the hotkey was held";
      if (++checks < 10) return true;
      if (c.focus_while_held) u.rig.windows->set_foreground(*c.focus_while_held);
      return false;
    });
    u.time_out();
    EXPECT_GE(checks, 10);
    EXPECT_EQ(u.rig.input->calls(), c.calls);
  }
}

// A delivery while the hotkey is held waits for it before it reads the target or the clipboard
// and sends its chord; a hotkey whose release never comes holds it back at most the limit.
TEST(ClipboardOwnerTest, APasteWaitsForTheHeldHotkey) {
  struct Case {
    const char* what;
    int held_checks;  // the hotkey is reported down this many times; -1: for good
    std::chrono::milliseconds waited_at_least;
  };
  const Case cases[] = {
      {"let go after a while", 25, 24 * 20ms},
      {"never let go", -1, 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveryRig rig;
    sorv_test::LogCapture log;
    rig.clipboard->other_program_sets(Selection::Clipboard, "before");
    int checks = 0;
    rig.host->set_hotkey_held([&] {
      if (c.held_checks >= 0 && checks >= c.held_checks) return false;
      EXPECT_TRUE(rig.input->calls().empty());
      if (c.held_checks < 0) return true;
      EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "before");
      ++checks;
      return true;
    });
    const auto start = rig.clock->now_monotonic();
    ASSERT_TRUE(rig.delivery->inject_text("dictated words", false, false));
    EXPECT_GE(rig.clock->now_monotonic() - start, c.waited_at_least);
    EXPECT_EQ(rig.input->calls(), std::vector<std::string>{"keys ctrl+v"});
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "dictated words");
    const auto lines = log.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "warning a hotkey is still held after 600000 ms; sending keys anyway") !=
                  lines.end(),
              c.held_checks < 0);
  }
}

TEST(ClipboardOwnerTest, RecoveryFollowsTheFocusOnceFromAShellSurface) {
  Unread u(sorv_test::kDesktop);
  u.rig.windows->set_foreground(sorv_test::kOtherEditor);
  u.time_out();
  EXPECT_EQ(u.rig.input->calls(), std::vector<std::string>{"keys ctrl+v"});
  EXPECT_EQ(
      u.rig.host->event("heal.inject_fallback"),
      R"({"tier":"follow_focus","after":"no_consumer","chars":14,"target":"pcmanfm","moved_to":"mousepad"})");
  auto pending = u.rig.delivery->owner().pending();
  ASSERT_TRUE(pending && pending->live);
  EXPECT_EQ(pending->target, sorv_test::kOtherEditor);
  EXPECT_TRUE(u.rig.host->errors().empty());

  // The same text never follows the focus a second time: it is left on the clipboard.
  u.rig.host->clear();
  u.rig.input->clear();
  u.rig.windows->set_foreground(sorv_test::kEditor);
  desktop::recover_unconsumed_paste(*u.rig.delivery, "dictated words", sorv_test::kDesktop);
  EXPECT_TRUE(u.rig.input->calls().empty());
  // Writing it ends the watch of the paste that followed the focus before.
  EXPECT_EQ(u.rig.host->telemetry_names(),
            (std::vector<std::string>{"inject.restore_skipped", "dictation.inject_failed"}));
  EXPECT_EQ(u.rig.clipboard->state(Selection::Clipboard).text, "dictated words");
}

TEST(ClipboardOwnerTest, RecoveryMakesTheTextOneLineForATerminal) {
  DeliveryRig rig;
  rig.windows->set_foreground(sorv_test::kOddTerm);
  desktop::recover_unconsumed_paste(*rig.delivery, "git status\ngit diff", sorv_test::kOddTerm);
  EXPECT_EQ(rig.input->calls(), (std::vector<std::string>{"release", "type git status git diff"}));
  EXPECT_EQ(rig.host->event("heal.terminal_single_line"),
            R"({"breaks":1,"at":"paste","path":"recover"})");
}

TEST(ClipboardOwnerTest, NoticesInEveryLanguage) {
  struct Case {
    const char* language;
    const char* on_clipboard;
    const char* paste_last;
  };
  const Case cases[] = {
      {"es", "inject: Ctrl+V lo pega — no se pudo pegar aquí; el texto está en tu portapapeles.",
       "inject: K lo pega de nuevo — no se pudo pegar aquí."},
      {"fr",
       "inject: Ctrl+V pour coller — impossible de coller ici ; le texte est dans le "
       "Presse-papiers.",
       "inject: K pour recoller — impossible de coller ici."},
      {"de", "inject: Strg+V fügt es ein – hier ging es nicht; der Text ist in der Zwischenablage.",
       "inject: K fügt es erneut ein – hier ging es nicht."},
      {"pt",
       "inject: Ctrl+V cola — não deu para colar aqui; o texto está na Área de Transferência.",
       "inject: K cola de novo — não deu para colar aqui."},
      {"ja",
       "inject: Ctrl+V "
       "で貼り付け。ここには貼り付けできませんでした。テキストはクリップボードにあります。",
       "inject: K で再度貼り付け。ここには貼り付けできませんでした。"},
      {"en",
       "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your clipboard.",
       "inject: K pastes it again — it couldn't be pasted here."},
      {"it",
       "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your clipboard.",
       "inject: K pastes it again — it couldn't be pasted here."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::paste_notice(c.language, std::nullopt), c.on_clipboard);
    EXPECT_EQ(desktop::paste_notice(c.language, "K"), c.paste_last);
  }

  DeliveryRig rig;
  rig.host->set_language("fr");
  desktop::paste_notice_text(*rig.delivery, "Ctrl+Shift+V");
  EXPECT_EQ(rig.host->errors(),
            std::vector<std::string>{
                "inject: <Ctrl+Shift+V|fr> pour recoller — impossible de coller ici."});
  rig.host->set_notices_ready(false);
  desktop::paste_notice_text(*rig.delivery, std::nullopt);
  EXPECT_EQ(rig.host->errors().size(), 1u);
}

// What the other program offered besides text (an image here) comes back whole after a paste,
// whichever way the paste went; a copy that failed leaves only the text, as before.
TEST(ClipboardOwnerTest, ThePreviousContentIsPutBackWhole) {
  platform::SelectionContent image;
  image.items = {{"image/png", "image/png", 8, "\x89PNG pixels"},
                 {"text/html", "text/html", 8, "<img>"}};
  struct Case {
    const char* name;
    bool eager;  // the direct write with its restore thread, else the owner's watch
  };
  for (const auto& c : {Case{"owner", false}, Case{"eager", true}}) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig;
    rig.clipboard->other_program_offers(Selection::Clipboard, image, std::nullopt);
    if (c.eager) {
      ASSERT_TRUE(
          desktop::paste_direct(*rig.delivery, "dictated", true, desktop::PasteRoute::CtrlV));
      EXPECT_EQ(rig.run_jobs(), 1);
    } else {
      rig.input->on_paste(
          [&](platform::PasteKeys) { rig.clipboard->watched_program_reads(Selection::Clipboard); });
      ASSERT_TRUE(rig.delivery->inject_text("dictated", false, false));
      rig.tick_for(2s);
    }
    const auto state = rig.clipboard->state(Selection::Clipboard);
    ASSERT_TRUE(state.content);
    ASSERT_EQ(state.content->items.size(), 2u);
    EXPECT_EQ(state.content->items[0].data, "\x89PNG pixels");
    EXPECT_EQ(state.content->items[1].target, "text/html");
    EXPECT_FALSE(state.text);
  }
}
