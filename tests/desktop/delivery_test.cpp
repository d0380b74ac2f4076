// Text delivery on the X session of with-desktop.sh: typing characters the keymap lacks,
// pastes into a GTK text view and into xterm with the previous selection put back, another
// program's copy left alone, a clipboard manager that polls, a paste nobody reads, and the
// text before the caret over AT-SPI.
#include <chrono>
#include <sstream>
#include <thread>

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/clipboard.h"
#include "desktop/clipboard_owner.h"
#include "desktop/delivery.h"
#include "desktop/injection.h"
#include "desktop/topmost.h"
#include "platform/accessibility.h"
#include "platform/clipboard_host.h"
#include "platform/clock.h"
#include "platform/desktop_windows.h"
#include "platform/input_sender.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/recording_delivery_host.h"
#include "support/test_support.h"

// Last: its macros (None, Status ...) would clash with the names above.
#include <X11/Xlib.h>

using namespace sorv_lib;
using namespace std::chrono_literals;
using sorv_test::ChildProcess;
using sorv_test::eventually;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

struct Desktop {
  std::shared_ptr<platform::DesktopWindows> windows = platform::make_x11_desktop_windows();
  std::shared_ptr<platform::Accessibility> accessibility = platform::make_atspi_accessibility();
  std::shared_ptr<sorv_test::RecordingDeliveryHost> host =
      std::make_shared<sorv_test::RecordingDeliveryHost>();
  std::shared_ptr<desktop::Delivery> delivery;

  explicit Desktop(desktop::DeliveryTimings timings = {}) {
    desktop::DeliveryServices services;
    services.windows = windows;
    services.accessibility = accessibility;
    services.input = platform::make_xtest_input_sender();
    services.clipboard = platform::make_x11_clipboard_host();
    services.clock = platform::make_system_clock();
    services.host = host;
    services.timings = timings;
    delivery = desktop::Delivery::create(std::move(services));
  }
  ~Desktop() {
    // Let restore and recovery threads end before the session's programs go.
    std::this_thread::sleep_for(50ms);
  }

  std::string foreground_class() {
    return windows->window_facts(windows->foreground_window()).class_name;
  }
};

// The GTK target in one of its modes, up and focused.
struct Target {
  sorv_test::TempDir dir;
  std::unique_ptr<ChildProcess> process;
  std::filesystem::path out = dir / "text";

  explicit Target(const std::string& mode, const std::string& prefill = "") {
    std::vector<std::string> argv = {sorv_test::gtk_target_path(), mode};
    if (mode == "text") argv.push_back(out.string());
    if (!prefill.empty()) argv.push_back(prefill);
    process = std::make_unique<ChildProcess>(argv);
    ready = process->wait_for_line("ready", 10s).has_value();
  }
  bool ready = false;
  std::string text() const {
    return std::filesystem::exists(out) ? sorv_test::read_file(out) : std::string();
  }
  // Makes the text target the active window, which a paste goes to. The clipboard owner's own
  // window may be given the focus back after the target showed.
  bool make_active() const {
    return eventually(
        [] {
          run_command("timeout 5 xdotool search --name '^sorv-target-text$' windowactivate 2>&1");
          return run_command("timeout 5 xdotool getactivewindow getwindowname").output ==
                 "sorv-target-text\n";
        },
        5s);
  }
};

std::string selection_text(const char* selection) {
  return run_command(std::string("xclip -selection ") + selection + " -o 2>/dev/null").output;
}

void set_selection(const char* selection, const std::string& text) {
  sorv_test::TempDir dir;
  sorv_test::write_file(dir / "text", text);
  ASSERT_EQ(run_command("xclip -selection " + std::string(selection) + " -i " +
                        shell_quote((dir / "text").string()) + " >/dev/null 2>&1")
                .exit_code,
            0);
  ASSERT_TRUE(eventually([&] { return selection_text(selection) == text; }, 2s));
}

bool has_event(const sorv_test::RecordingDeliveryHost& host, const std::string& name) {
  return !host.event(name).empty();
}

}  // namespace

TEST(DeliveryDesktopTest, TypesCharactersTheKeymapLacks) {
  SORV_REQUIRE_DESKTOP();
  const std::string cases[] = {
      "ü€👍ü€👍 and ñ",
      "Plain ASCII: (a+b)*c = 42; \"quoted\" & <tagged> ~tilde`",
      "Zeilen\nmit Umbruch\tund Tab — «ça va?» Ωmega 日本語",
  };
  Desktop desktop;
  for (const auto& text : cases) {
    Target target("text");
    ASSERT_TRUE(target.ready);
    ASSERT_TRUE(desktop::type_text(*desktop.delivery, text)) << text;
    EXPECT_TRUE(eventually([&] { return target.text() == text; }, 5s))
        << "typed: " << text << "\narrived: " << target.text();
  }
}

TEST(DeliveryDesktopTest, TypingHonoursCapsLock) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  Target target("text");
  ASSERT_TRUE(target.ready);
  ASSERT_EQ(run_command("xdotool key Caps_Lock").exit_code, 0);
  auto typed = desktop::type_text(*desktop.delivery, "Mixed Case ABC def");
  run_command("xdotool key Caps_Lock");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(eventually([&] { return target.text() == "Mixed Case ABC def"; }, 5s))
      << target.text();
}

TEST(DeliveryDesktopTest, PasteIntoTextViewRestoresThePreviousClipboard) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  Target target("text");
  ASSERT_TRUE(target.ready);
  set_selection("clipboard", "previous words");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop.delivery->inject_text("Dictated into GTK, ünïcödé 👍", false, false));
  EXPECT_TRUE(eventually([&] { return target.text() == "Dictated into GTK, ünïcödé 👍"; }, 3s))
      << target.text();
  EXPECT_TRUE(eventually([&] { return selection_text("clipboard") == "previous words"; }, 3s));
  const auto restored_after = std::chrono::steady_clock::now() - start;
  EXPECT_LT(restored_after, 2000ms);
  EXPECT_GE(restored_after, 800ms);
  EXPECT_TRUE(desktop.host->telemetry_events().empty()) << desktop.host->telemetry_names()[0];
  // What we offer asks clipboard histories to keep it out.
  EXPECT_NE(run_command("xclip -selection clipboard -o -t TARGETS")
                .output.find("x-kde-passwordManagerHint"),
            std::string::npos);

  // The next dictation reads what we put back from our own hands: the same text, and it comes
  // back again after that paste.
  const auto held = desktop::read_previous(*desktop.delivery, platform::Selection::Clipboard);
  ASSERT_TRUE(held.whole);
  EXPECT_EQ(desktop::read_clipboard_text(*desktop.delivery, platform::Selection::Clipboard),
            "previous words");
  ASSERT_TRUE(desktop.delivery->inject_text(" Again.", false, false));
  EXPECT_TRUE(
      eventually([&] { return target.text() == "Dictated into GTK, ünïcödé 👍 Again."; }, 3s))
      << target.text();
  EXPECT_TRUE(eventually([&] { return selection_text("clipboard") == "previous words"; }, 3s));
}

// A second paste while the first still owes the user's clipboard back: the user's copy
// comes back, not the first dictation.
TEST(DeliveryDesktopTest, TwoQuickPastesPutBackTheUsersClipboard) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  Target target("text");
  ASSERT_TRUE(target.ready);
  set_selection("clipboard", "the user's own copy");

  ASSERT_TRUE(desktop.delivery->inject_text("First take.", false, false));
  ASSERT_TRUE(eventually([&] { return target.text() == "First take."; }, 3s)) << target.text();
  ASSERT_TRUE(desktop.delivery->inject_text(" Second take.", false, false));
  EXPECT_TRUE(eventually([&] { return target.text() == "First take. Second take."; }, 3s))
      << target.text();
  EXPECT_TRUE(eventually([&] { return selection_text("clipboard") == "the user's own copy"; }, 3s))
      << selection_text("clipboard");
}

TEST(DeliveryDesktopTest, AnotherProgramsCopyIsLeftAlone) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  Target target("text");
  ASSERT_TRUE(target.ready);
  set_selection("clipboard", "previous words");
  ASSERT_TRUE(desktop.delivery->inject_text("dictated", false, false));
  ASSERT_TRUE(eventually([&] { return target.text() == "dictated"; }, 3s));
  set_selection("clipboard", "the user's own copy");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(selection_text("clipboard"), "the user's own copy");
  EXPECT_EQ(desktop.host->event("inject.restore_skipped"), R"({"reason":"owner_lost"})");
}

TEST(DeliveryDesktopTest, ClipboardManagerPollsAreNoPaste) {
  SORV_REQUIRE_DESKTOP();
  ChildProcess manager({"parcellite", "-n"});
  ASSERT_TRUE(manager.started());
  std::this_thread::sleep_for(1s);  // its first polls

  desktop::DeliveryTimings timings;
  timings.no_consumer_after = 2000ms;  // the manager polls several times meanwhile
  Desktop desktop(timings);
  {
    // A paste that the text view reads is restored as usual.
    Target target("text");
    ASSERT_TRUE(target.ready);
    set_selection("clipboard", "previous words");
    ASSERT_TRUE(desktop.delivery->inject_text("read by the view", false, false));
    EXPECT_TRUE(eventually([&] { return target.text() == "read by the view"; }, 3s));
    EXPECT_TRUE(eventually([&] { return selection_text("clipboard") == "previous words"; }, 3s));
    EXPECT_FALSE(has_event(*desktop.host, "inject.no_consumer"));
  }
  {
    // A window that takes no text never asks; the manager's polls do not count.
    Target inert("inert");
    ASSERT_TRUE(inert.ready);
    set_selection("clipboard", "previous words");
    desktop.host->clear();
    ASSERT_TRUE(desktop.delivery->inject_text("nobody reads this", false, false));
    EXPECT_TRUE(eventually([&] { return has_event(*desktop.host, "heal.inject_fallback"); }, 5s));
    EXPECT_EQ(desktop.host->event("inject.no_consumer"),
              R"({"timeout_ms":2000,"chars":17,"target":"gtk_text_target"})");
    EXPECT_EQ(
        desktop.host->event("heal.inject_fallback"),
        R"({"tier":"sendinput","after":"no_consumer","chars":17,"target":"gtk_text_target"})");
    EXPECT_EQ(selection_text("clipboard"), "previous words");
  }
}

// A paste nobody reads while a button has the focus (a dialog's question): typing the text
// there would press the button with its first space, so it is left for the user instead.
TEST(DeliveryDesktopTest, AnUnreadPasteIsNeverTypedIntoAButton) {
  SORV_REQUIRE_DESKTOP();
  desktop::DeliveryTimings timings;
  timings.no_consumer_after = 2000ms;
  Desktop desktop(timings);
  Target button("button");
  ASSERT_TRUE(button.ready);
  ASSERT_TRUE(desktop.delivery->inject_text("yes please do it", false, false));
  ASSERT_TRUE(eventually([&] { return has_event(*desktop.host, "dictation.inject_failed"); }, 10s));
  EXPECT_EQ(
      desktop.host->event("dictation.inject_failed"),
      R"({"detail":"no_consumer: the focused control takes no text","chars":16,"left_on_clipboard":true,"target":"gtk_text_target"})");
  EXPECT_FALSE(has_event(*desktop.host, "heal.inject_fallback"));
  EXPECT_EQ(selection_text("clipboard"), "yes please do it");
}

// The focused window closes before its text arrives and no other window is left: the window
// manager names the closed window as active still and parks the focus on its own check window.
// That is no foreground window, and keys typed there reach no one: the text is left on the
// clipboard and the user told, never counted as typed.
TEST(DeliveryDesktopTest, TextForAWindowThatClosedIsLeftOnTheClipboard) {
  SORV_REQUIRE_DESKTOP();
  desktop::DeliveryTimings timings;
  timings.no_consumer_after = 2000ms;
  Desktop desktop(timings);
  desktop.host->set_notices_ready(true);
  {
    Target target("text");
    ASSERT_TRUE(target.ready);
    const std::string pid = std::to_string(target.process->pid());
    target.process->stop();
    ASSERT_TRUE(
        eventually([&] { return run_command("xdotool search --pid " + pid).exit_code != 0; }, 5s));
  }
  EXPECT_EQ(desktop.windows->foreground_window(), 0u);
  EXPECT_FALSE(desktop::type_text(*desktop.delivery, "typed for no one"));

  set_selection("clipboard", "previous words");
  desktop.host->clear();
  ASSERT_TRUE(desktop.delivery->inject_text("words for a closed window", false, false));
  ASSERT_TRUE(eventually([&] { return has_event(*desktop.host, "dictation.inject_failed"); }, 10s));
  const auto failed = nlohmann::json::parse(desktop.host->event("dictation.inject_failed"));
  EXPECT_EQ(failed.value("detail", ""),
            "no_consumer, typing failed: no window has the keyboard focus");
  EXPECT_EQ(failed.value("left_on_clipboard", false), true);
  EXPECT_FALSE(has_event(*desktop.host, "heal.inject_fallback"));
  EXPECT_TRUE(
      eventually([&] { return selection_text("clipboard") == "words for a closed window"; }, 3s));
  EXPECT_EQ(desktop.host->errors(),
            std::vector<std::string>{"inject: Ctrl+V pastes it — it couldn't be pasted here; the "
                                     "text is on your clipboard."});
}

// The paste-last hotkey is still held when its paste goes out: the chord must not reach the
// window as Ctrl+Shift+Alt+V (which pastes nothing and leaves the text to the slow recovery).
TEST(DeliveryDesktopTest, PasteWaitsForTheHotkeysModifiers) {
  SORV_REQUIRE_DESKTOP();
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // how long Shift+Alt stay down after the call
  };
  desktop::DeliveryTimings timings;
  timings.no_consumer_after = 2500ms;
  Desktop desktop(timings);
  for (const auto& c : {Case{"let go soon", 300ms}, Case{"held past the wait", 2000ms}}) {
    SCOPED_TRACE(c.name);
    Target target("text");
    ASSERT_TRUE(target.ready);
    desktop.host->clear();
    ASSERT_EQ(run_command("xdotool keydown shift+alt").exit_code, 0);
    std::thread user([&] {
      std::this_thread::sleep_for(c.held);
      run_command("xdotool keyup alt keyup shift");
    });
    const auto injected = desktop.delivery->inject_text("pasted once more", false, false);
    user.join();
    ASSERT_TRUE(injected);
    EXPECT_TRUE(eventually([&] { return target.text() == "pasted once more"; }, 6s))
        << target.text();
    // Read by the view as a paste: the recovery, which would type it, reports before it types.
    EXPECT_FALSE(has_event(*desktop.host, "inject.no_consumer"));
  }
}

// A paste whose chord lands in another client's keyboard grab (a hotkey pressed just as it went
// out) is never read. The next paste recovers it first: both texts arrive, in their order, and
// the user's clipboard comes back afterwards.
TEST(DeliveryDesktopTest, APasteLostInAKeyboardGrabArrivesBeforeTheNext) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  Target target("text");
  ASSERT_TRUE(target.ready);
  ASSERT_TRUE(target.make_active());
  set_selection("clipboard", "previous words");
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber, False);
  const auto first = desktop.delivery->inject_text("First words.", false, false);
  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);
  ASSERT_TRUE(first);
  ASSERT_TRUE(desktop.delivery->inject_text(" Second words.", false, false));
  EXPECT_TRUE(eventually([&] { return target.text() == "First words. Second words."; }, 5s))
      << target.text();
  EXPECT_TRUE(eventually([&] { return selection_text("clipboard") == "previous words"; }, 5s))
      << selection_text("clipboard");
}

// What the clipboard held besides text (an image, rich text) is offered again as it was after
// the paste, and only a text-typed answer counts as text.
TEST(DeliveryDesktopTest, ThePreviousClipboardComesBackWhole) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto png = dir / "red.png";
  ASSERT_EQ(run_command("convert -size 8x8 xc:red " + shell_quote(png.string())).exit_code, 0);
  const std::string png_bytes = sorv_test::read_file(png);
  const std::string html = "<b>bold</b> words";
  struct Case {
    const char* name;
    std::vector<std::string> owner;  // prints "ready" once it owns the clipboard, or nothing
    std::vector<std::pair<std::string, std::string>> offered;  // target -> bytes, checked after
  };
  const Case cases[] = {
      // xclip answers every request, text ones included, with the image's bytes.
      {"xclip holding a PNG",
       {"xclip", "-selection", "clipboard", "-t", "image/png", "-i", "-quiet", png.string()},
       {{"image/png", png_bytes}}},
      {"GTK holding HTML and its text",
       {sorv_test::gtk_target_path(), "copy-rich", html, "bold words"},
       {{"text/html", html}, {"UTF8_STRING", "bold words"}}},
      {"GTK holding an image", {sorv_test::gtk_target_path(), "copy-image"}, {}},
  };
  Desktop desktop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess owner(c.owner);
    ASSERT_TRUE(owner.started());
    if (c.owner[0] != "xclip") {
      ASSERT_TRUE(owner.wait_for_line("ready", 10s));
    }
    const std::string targets_before = [&] {
      std::string t;
      eventually(
          [&] {
            t = run_command("xclip -selection clipboard -o -t TARGETS 2>/dev/null").output;
            return t.find("image/png") != std::string::npos ||
                   t.find("text/html") != std::string::npos;
          },
          5s);
      return t;
    }();
    if (c.owner[0] == "xclip") {
      EXPECT_FALSE(desktop::read_clipboard_text(*desktop.delivery));
    }

    Target target("text");
    ASSERT_TRUE(target.ready);
    ASSERT_TRUE(target.make_active());
    // The second dictation finds what the first put back in our own hands: it comes back whole
    // again.
    std::string typed;
    for (const char* words : {"dictated over it", " and again"}) {
      SCOPED_TRACE(words);
      typed += words;
      ASSERT_TRUE(desktop.delivery->inject_text(words, false, false));
      EXPECT_TRUE(eventually([&] { return target.text() == typed; }, 5s)) << target.text();
      // The restore puts back every data target the owner listed.
      auto offered_again = [&](const std::string& name) {
        return run_command("xclip -selection clipboard -o -t TARGETS 2>/dev/null")
                   .output.find(name + "\n") != std::string::npos;
      };
      ASSERT_TRUE(eventually(
          [&] {
            return run_command("xclip -selection clipboard -o 2>/dev/null").output != words &&
                   (offered_again("image/png") || offered_again("text/html"));
          },
          5s))
          << run_command("xclip -selection clipboard -o -t TARGETS").output;
      std::istringstream listed(targets_before);
      for (std::string line; std::getline(listed, line);) {
        if (line == "TARGETS" || line == "MULTIPLE" || line == "TIMESTAMP" ||
            line == "SAVE_TARGETS")
          continue;
        EXPECT_TRUE(offered_again(line)) << line;
      }
      for (const auto& [name, bytes] : c.offered) {
        EXPECT_EQ(run_command("xclip -selection clipboard -o -t " + name).output, bytes) << name;
      }
      if (c.offered.empty()) {
        EXPECT_EQ(run_command("xclip -selection clipboard -o -t image/png").output.substr(0, 4),
                  "\x89PNG");
      }
    }
    EXPECT_FALSE(has_event(*desktop.host, "inject.restore_skipped"));
    desktop.host->clear();
  }
}

// Beyond the copy's size or time limit only the text is kept, as before, and the paste does
// not wait for the rest.
TEST(DeliveryDesktopTest, ACopyBeyondTheLimitsKeepsOnlyTheText) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto big = dir / "big";
  sorv_test::write_file(big, std::string(50u << 20, 'x'));
  const auto small = dir / "small";
  sorv_test::write_file(small, "stuck");
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool stop_owner;
  };
  Desktop desktop;
  for (const auto& c :
       {Case{"a 50 MiB image", big, false}, Case{"an owner that never answers", small, true}}) {
    SCOPED_TRACE(c.name);
    ChildProcess owner(
        {"xclip", "-selection", "clipboard", "-t", "image/png", "-i", "-quiet", c.file.string()});
    ASSERT_TRUE(eventually(
        [&] {
          return run_command("xclip -selection clipboard -o -t TARGETS 2>/dev/null")
                     .output.find("image/png") != std::string::npos;
        },
        10s));
    if (c.stop_owner) kill(owner.pid(), SIGSTOP);
    const auto previous = desktop::read_previous(*desktop.delivery, platform::Selection::Clipboard);
    if (c.stop_owner) kill(owner.pid(), SIGCONT);
    EXPECT_FALSE(previous.whole);
    EXPECT_FALSE(previous.text);
  }
}

// A long text takes the copy of everything its owner offers past its time limit (GTK offers
// it once per text format); the text alone still comes back after the paste, whole.
TEST(DeliveryDesktopTest, ALongCopiedTextComesBackAfterThePaste) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  std::string long_text;
  for (int i = 0; long_text.size() < 1'050'000; ++i) {
    long_text += fmt::format("line {} of a long copy — ünïcödé\n", i);
  }
  const auto file = dir / "long.txt";
  sorv_test::write_file(file, long_text);
  struct Case {
    const char* name;
    std::vector<std::string> owner;
  };
  const Case cases[] = {
      {"GTK", {sorv_test::gtk_target_path(), "copy-text", file.string()}},
      {"xclip", {"xclip", "-selection", "clipboard", "-i", "-quiet", file.string()}},
  };
  Desktop desktop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess owner(c.owner);
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(
        eventually([&] { return selection_text("clipboard").size() == long_text.size(); }, 10s));
    Target target("text");
    ASSERT_TRUE(target.ready);
    ASSERT_TRUE(target.make_active());
    ASSERT_TRUE(desktop.delivery->inject_text("dictated over a long copy", false, false));
    EXPECT_TRUE(eventually([&] { return target.text() == "dictated over a long copy"; }, 5s))
        << target.text();
    std::string back;
    EXPECT_TRUE(eventually(
        [&] {
          back = selection_text("clipboard");
          return back == long_text;
        },
        8s))
        << "the clipboard holds " << back.size() << " bytes of " << long_text.size();
  }
}

// The window that owns a selection now (0: none).
unsigned long selection_owner(const char* name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const Window owner = XGetSelectionOwner(display, XInternAtom(display, name, False));
  XCloseDisplay(display);
  return owner;
}

std::string window_name(unsigned long window) {
  return run_command("xwininfo -id " + std::to_string(window) + " 2>/dev/null | head -2").output;
}

class IgnoredEvents final : public platform::ClipboardEvents {
 public:
  void on_render(platform::Selection) override {}
  void on_ownership_lost(platform::Selection) override {}
  void on_timer() override {}
};

// What the owner holds when it stops outlives it: a clipboard manager that follows the
// freedesktop convention keeps it, and without one our keeper process serves it (text or
// an image, the primary selection too) until another program copies.
TEST(DeliveryDesktopTest, TheClipboardOutlivesItsOwner) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto png = dir / "red.png";
  ASSERT_EQ(run_command("convert -size 8x8 xc:red " + shell_quote(png.string())).exit_code, 0);
  platform::SelectionContent image;
  image.items = {{"image/png", "image/png", 8, sorv_test::read_file(png)}};
  struct Case {
    const char* name;
    std::vector<std::string> manager;  // none: no clipboard manager runs
    bool as_image;
  };
  for (const auto& c : {Case{"no manager, text", {}, false}, Case{"no manager, image", {}, true},
                        Case{"xfce4-clipman", {"xfce4-clipman"}, false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> manager;
    if (!c.manager.empty()) {
      manager = std::make_unique<ChildProcess>(c.manager);
      ASSERT_TRUE(eventually([] { return selection_owner("CLIPBOARD_MANAGER") != 0; }, 10s));
    }
    platform::X11ClipboardLimits limits;
    limits.keeper_program =
        (std::filesystem::path(sorv_test::binary_path()).parent_path() / "sorvanel-desktop")
            .string();
    IgnoredEvents events;
    auto host = platform::make_x11_clipboard_host(limits);
    ASSERT_TRUE(host->start(&events, 2s));
    if (c.as_image) {
      ASSERT_TRUE(host->own_content(platform::Selection::Clipboard, image));
    } else {
      ASSERT_TRUE(host->own(platform::Selection::Clipboard, "copied before the exit", 0));
    }
    ASSERT_TRUE(host->own(platform::Selection::Primary, "selected before the exit", 0));
    host->stop();

    auto clipboard_now = [&] {
      return c.as_image
                 ? run_command("xclip -selection clipboard -o -t image/png 2>/dev/null").output
                 : selection_text("clipboard");
    };
    const std::string expected =
        c.as_image ? image.items[0].data : std::string("copied before the exit");
    EXPECT_TRUE(eventually([&] { return clipboard_now() == expected; }, 5s));
    const auto keeper = selection_owner("CLIPBOARD");
    ASSERT_NE(keeper, 0u);
    EXPECT_EQ(window_name(keeper).find("SorvanelClipboardOwner") != std::string::npos,
              c.manager.empty())
        << window_name(keeper);
    if (c.manager.empty()) {
      EXPECT_EQ(selection_text("primary"), "selected before the exit");
      // Once other programs copy, the keeper has nothing left to serve and ends.
      set_selection("clipboard", "copied later");
      set_selection("primary", "selected later");
      EXPECT_TRUE(eventually([&] { return window_name(keeper).empty(); }, 5s));
    }
  }
}

TEST(DeliveryDesktopTest, PasteIntoXtermGoesThroughThePrimarySelection) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto out = dir / "received";
  ChildProcess xterm(
      {"xterm", "-e", "sh", "-c", "stty -icanon -echo; exec cat > " + shell_quote(out.string())});
  Desktop desktop;
  ASSERT_TRUE(eventually([&] { return desktop.foreground_class() == "XTerm"; }, 10s));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 5s));
  set_selection("primary", "selected before");
  set_selection("clipboard", "copied before");

  const auto context = desktop.delivery->capture_app_context();
  EXPECT_EQ(context.exe, "xterm");
  EXPECT_EQ(context.class_name, "XTerm");
  EXPECT_EQ(context.kind, desktop::AppKind::Terminal);

  ASSERT_TRUE(desktop.delivery->inject_text("echo from sorvanel\nand more", false, false));
  EXPECT_TRUE(
      eventually([&] { return sorv_test::read_file(out) == "echo from sorvanel and more"; }, 3s))
      << sorv_test::read_file(out);
  EXPECT_TRUE(eventually([&] { return selection_text("primary") == "selected before"; }, 3s))
      << selection_text("primary");
  EXPECT_EQ(selection_text("clipboard"), "copied before");
  EXPECT_EQ(desktop.host->event("heal.terminal_single_line"),
            R"({"breaks":1,"at":"paste","path":"inject"})");
}

TEST(DeliveryDesktopTest, ReadsTheTextBeforeTheCaret) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  {
    Target target("text", "The quick brown fox jumps over the lazy dog");
    ASSERT_TRUE(target.ready);
    ASSERT_TRUE(
        eventually([&] { return desktop.accessibility->focused_element(0) != nullptr; }, 3s));
    // The window manager makes the new window the active one a moment after it maps.
    int pid = 0;
    ASSERT_TRUE(eventually(
        [&] {
          pid = desktop.windows->window_facts(desktop.windows->foreground_window()).pid;
          return pid == target.process->pid();
        },
        5s))
        << pid;
    auto element = desktop.accessibility->focused_element(pid);
    ASSERT_TRUE(element);
    auto span = element->text_before_caret(24);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->moved, 24);
    EXPECT_EQ(span->text, std::string("The quick brown fox jumps over the lazy dog").substr(19));
    EXPECT_EQ(element->is_password(), false);

    const auto context = desktop.delivery->capture_app_context();
    EXPECT_EQ(context.exe, "gtk_text_target");
    EXPECT_EQ(context.window_title, "sorv-target-text");
    EXPECT_EQ(context.kind, desktop::AppKind::Other);
    EXPECT_EQ(context.char_before_caret, (desktop::CharBeforeCaret{"g", false}));
  }
  {
    // The accessibility bus learns of the new focus a moment after the window.
    Target empty("text");
    ASSERT_TRUE(empty.ready);
    EXPECT_TRUE(eventually(
        [&] {
          return desktop.delivery->capture_app_context().char_before_caret ==
                 desktop::CharBeforeCaret{"", true};
        },
        3s));
  }
  {
    Target password("password", "hunter2");
    ASSERT_TRUE(password.ready);
    ASSERT_TRUE(eventually(
        [&] {
          auto e = desktop.accessibility->focused_element(password.process->pid());
          return e && e->is_password() == true;
        },
        3s));
    auto element = desktop.accessibility->focused_element(password.process->pid());
    ASSERT_TRUE(element);
    EXPECT_EQ(element->is_password(), true);
    EXPECT_FALSE(desktop.delivery->capture_app_context().char_before_caret);
  }
}

TEST(DeliveryDesktopTest, LargeTextsTravelIncrementally) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  std::string large;
  for (int i = 0; large.size() < 700'000; ++i) large += fmt::format("line {} — ünïcödé\n", i);

  // Served by us, to xclip and to our own reader.
  ASSERT_TRUE(desktop::set_clipboard_text(*desktop.delivery, large));
  EXPECT_TRUE(selection_text("clipboard") == large);
  auto ours = desktop::read_clipboard_text(*desktop.delivery);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->size(), large.size());
  EXPECT_TRUE(*ours == large);

  // Served by xclip to us.
  const std::string theirs = large + "theirs";
  set_selection("clipboard", theirs);
  auto read = desktop::read_clipboard_text(*desktop.delivery);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), theirs.size());
  EXPECT_TRUE(*read == theirs);
}

TEST(DeliveryDesktopTest, AnOwnerThatDoesNotAnswerIsNotWaitedFor) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  sorv_test::write_file(dir / "text", "stuck");
  ChildProcess owner({"xclip", "-selection", "clipboard", "-i", "-quiet", (dir / "text").string()});
  ASSERT_TRUE(eventually([&] { return selection_text("clipboard") == "stuck"; }, 3s));
  Desktop desktop;
  EXPECT_EQ(desktop::read_clipboard_text(*desktop.delivery), "stuck");

  kill(owner.pid(), SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  auto got = desktop::read_clipboard_text(*desktop.delivery);
  const auto waited = std::chrono::steady_clock::now() - start;
  kill(owner.pid(), SIGCONT);
  EXPECT_FALSE(got) << *got;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms);
}

TEST(DeliveryDesktopTest, KeepsAWindowAboveTheOthers) {
  SORV_REQUIRE_DESKTOP();
  Desktop desktop;
  Target target("inert");
  ASSERT_TRUE(target.ready);
  const auto window = desktop.windows->foreground_window();
  ASSERT_NE(window, 0u);
  desktop::reassert_topmost(*desktop.windows, window, "sorv-bar");
  EXPECT_TRUE(eventually(
      [&] {
        return run_command("xprop -id " + std::to_string(window) + " _NET_WM_STATE")
                   .output.find("_NET_WM_STATE_ABOVE") != std::string::npos;
      },
      3s));
}
