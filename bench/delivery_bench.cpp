// Text delivery on the desktop session; run it inside scripts/with-desktop.sh:
//   scripts/with-desktop.sh build/dev/bench/delivery_bench
// - a paste of a 500-character text, from the call to the GTK text view holding it;
// - paste-last's paste while its hotkey's modifiers are still held, from their release to the
//   text in the view, beside the same paste with nothing held;
// - typing 100 characters, ASCII and with characters the keymap lacks;
// - the clipboard owner's answer to a text request: a client's XConvertSelection to its
//   SelectionNotify and the property read, our owner beside xclip as the owner (the ratio
//   ours / xclip is reported).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "desktop/delivery.h"
#include "desktop/injection.h"
#include "platform/accessibility.h"
#include "platform/clipboard_host.h"
#include "platform/desktop_windows.h"
#include "platform/input_sender.h"
#include "support/child_process.h"
#include "support/test_support.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class SilentHost final : public desktop::DeliveryHost {
 public:
  bool notices_ready() override { return false; }
  void emit_error(const std::string&) override {}
  std::string ui_language() override { return "en"; }
  std::optional<std::string> paste_last_hotkey_setting() override { return std::nullopt; }
  bool paste_last_hotkey_live() override { return false; }
  std::string hotkey_display_label(const std::string& k, const std::string&) override { return k; }
  void telemetry(const std::string&, nlohmann::ordered_json) override {}
  bool hotkey_held() override { return false; }
};

std::shared_ptr<desktop::Delivery> make_delivery() {
  desktop::DeliveryServices services;
  services.windows = platform::make_x11_desktop_windows();
  services.accessibility = platform::make_atspi_accessibility();
  services.input = platform::make_xtest_input_sender();
  services.clipboard = platform::make_x11_clipboard_host();
  services.clock = platform::make_system_clock();
  services.host = std::make_shared<SilentHost>();
  return desktop::Delivery::create(std::move(services));
}

std::string text_of(std::size_t chars, bool missing_from_keymap) {
  const std::string words = "dictated words flow into the focused window, ";
  std::string out;
  std::size_t n = 0;
  while (n < chars) {
    if (missing_from_keymap && n % 10 == 9) {
      out += "ü";
    } else {
      out += words[n % words.size()];
    }
    ++n;
  }
  return out;
}

bool have_display() {
  return std::getenv("DISPLAY") != nullptr;
}

// The GTK target's total length after each change: "changed N T".
bool wait_for_length(sorv_test::ChildProcess& target, std::size_t length) {
  const std::string want = "changed " + std::to_string(length) + " ";
  for (;;) {
    const auto line = target.wait_for_line("changed ", 5s);
    if (!line) return false;
    if (line->starts_with(want)) return true;
  }
}

void BM_PasteIntoTextView(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs scripts/with-desktop.sh");
  auto delivery = make_delivery();
  sorv_test::ChildProcess target({sorv_test::gtk_target_path(), "text", "-"});
  if (!target.wait_for_line("ready", 10s)) return state.SkipWithError("no GTK target");
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)), false);
  std::size_t length = 0;
  double call_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!delivery->inject_text(text, false, false)) return state.SkipWithError("inject failed");
    call_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    length += text.size();
    if (!wait_for_length(target, length)) return state.SkipWithError("text did not arrive");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(1100ms);  // the restore of this paste, outside the timing
  }
  // How long the call itself takes (it returns once the chord is sent).
  state.counters["call_ms"] = call_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PasteIntoTextView)
    ->Arg(500)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Paste-last with its hotkey held the usual way: Shift+Alt stay down for a while after the
// paste starts. Timed from just before the release of the modifiers to the text in the view
// (target: under 300 ms); the floor is the same paste with no key held, from the call to the
// text.
void BM_PasteWhileHotkeyHeld(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs scripts/with-desktop.sh");
  auto delivery = make_delivery();
  sorv_test::ChildProcess target({sorv_test::gtk_target_path(), "text", "-"});
  if (!target.wait_for_line("ready", 10s)) return state.SkipWithError("no GTK target");
  const std::string text = "the newest dictation, pasted once more";
  const auto held = std::chrono::milliseconds(state.range(0));
  std::size_t length = 0;
  double ours_ms = 0;
  double floor_ms = 0;
  for (auto _ : state) {
    if (std::system("xdotool keydown shift+alt") != 0) return state.SkipWithError("no xdotool");
    bool injected = false;
    std::thread paste([&] { injected = delivery->inject_text(text, false, false).has_value(); });
    std::this_thread::sleep_for(held);
    // The clock starts before the keys go up: the paste may finish while xdotool still runs,
    // and a clock started after it would miss that part. What xdotool itself takes counts
    // against us.
    const auto released = Clock::now();
    [[maybe_unused]] int up = std::system("xdotool keyup alt keyup shift");
    paste.join();
    if (!injected) return state.SkipWithError("inject failed");
    length += text.size();
    if (!wait_for_length(target, length)) return state.SkipWithError("text did not arrive");
    const double after_release = std::chrono::duration<double>(Clock::now() - released).count();
    state.SetIterationTime(after_release);
    ours_ms += after_release * 1000;
    std::this_thread::sleep_for(1100ms);  // the restore of this paste, outside the timing

    const auto start = Clock::now();
    if (!delivery->inject_text(text, false, false)) return state.SkipWithError("inject failed");
    length += text.size();
    if (!wait_for_length(target, length)) return state.SkipWithError("text did not arrive");
    floor_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(1100ms);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = ours_ms / floor_ms;
  state.SetLabel(
      "from just before the release of Shift+Alt; floor: the same paste with nothing held");
}
BENCHMARK(BM_PasteWhileHotkeyHeld)
    ->Arg(200)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TypeIntoTextView(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs scripts/with-desktop.sh");
  auto delivery = make_delivery();
  sorv_test::ChildProcess target({sorv_test::gtk_target_path(), "text", "-"});
  if (!target.wait_for_line("ready", 10s)) return state.SkipWithError("no GTK target");
  const bool missing = state.range(1) != 0;
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)), missing);
  const std::size_t chars = static_cast<std::size_t>(state.range(0));
  std::size_t length = 0;
  double call_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!desktop::type_text(*delivery, text)) return state.SkipWithError("typing failed");
    call_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    length += chars;
    if (!wait_for_length(target, length)) return state.SkipWithError("text did not arrive");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["call_ms"] = call_ms / static_cast<double>(state.iterations());
  state.SetLabel(missing ? "every tenth character missing from the keymap" : "ASCII");
}
BENCHMARK(BM_TypeIntoTextView)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A client of its own that asks for the clipboard text and reads it.
class Requestor {
 public:
  Requestor() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    property_ = XInternAtom(display_, "BENCH_PASTE", False);
    XSync(display_, False);
  }
  ~Requestor() {
    if (display_) XCloseDisplay(display_);
  }
  platform::WindowId window() const { return window_; }

  // One request and its answer; the number of bytes received.
  std::size_t request() {
    XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != SelectionNotify);
    if (event.xselection.property == None) return 0;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(display_, window_, property_, 0, 1 << 16, True, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    if (data) XFree(data);
    return count;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None, utf8_ = None, property_ = None;
};

class CountingEvents final : public platform::ClipboardEvents {
 public:
  void on_render(platform::Selection) override { ++renders; }
  void on_ownership_lost(platform::Selection) override {}
  void on_timer() override {}
  std::atomic<int> renders{0};
};

void BM_OwnerAnswer(benchmark::State& state) {
  if (!have_display()) return state.SkipWithError("needs scripts/with-desktop.sh");
  const std::string text = text_of(500, true);
  Requestor client;
  const int mode = static_cast<int>(state.range(0));  // 0 ours, 1 ours watching, 2 xclip
  CountingEvents events;
  auto host = platform::make_x11_clipboard_host();
  std::unique_ptr<sorv_test::ChildProcess> xclip;
  if (mode == 2) {
    const std::string file = "/tmp/sorv-bench-" + std::to_string(getpid());
    std::ofstream(file) << text;
    xclip = std::make_unique<sorv_test::ChildProcess>(
        std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet", file});
    std::this_thread::sleep_for(300ms);
    unlink(file.c_str());
  } else {
    if (!host->start(&events, 2s)) return state.SkipWithError("no owner");
    if (!host->own(platform::Selection::Clipboard, text, mode == 1 ? client.window() : 0)) {
      return state.SkipWithError("own failed");
    }
  }
  if (client.request() != text.size()) return state.SkipWithError("wrong answer");
  for (auto _ : state) benchmark::DoNotOptimize(client.request());
  state.SetLabel(mode == 0 ? "our owner" : mode == 1 ? "our owner, watched requestor" : "xclip");
  if (mode == 1) state.counters["renders"] = events.renders.load();
}
BENCHMARK(BM_OwnerAnswer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
