// The bar's hover hint on the real X server: the program's own bar window over the GTK shell,
// the pointer moved with XTEST (xdotool), the hint read back from the bar's page. The X server
// itself tells the bar when the pointer comes onto its pill, through the bar's input shape, and
// passes the pointer through everywhere else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "dictation/bar.h"
#include "dictation/bar_hover.h"
#include "ground/phase.h"
#include "platform/app_shell.h"
#include "platform/clock.h"
#include "settings/settings.h"
#include "support/test_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;

// An opaque page (so the bar is its whole window, with or without a compositor) that says when
// it runs and reports every event it gets.
constexpr const char* kBarPage =
    R"(<!doctype html><html><body style="margin:0;height:100vh;background:#303030"><script>
const post = (cmd, args) => fetch('ipc://localhost/invoke',
  {method: 'POST', body: JSON.stringify({cmd, args, label: 'x'})});
window.__sorvShell = { event(name, payload) { post('seen_event', {name, payload}); } };
post('ready', {});
</script></body></html>)";

// What the bar's page reported, for the test's thread to wait on.
class PageLog {
 public:
  void ready() {
    std::lock_guard lock(mutex_);
    ready_ = true;
    changed_.notify_all();
  }
  void hint(nlohmann::json payload) {
    std::lock_guard lock(mutex_);
    hints_.push_back(std::move(payload));
    changed_.notify_all();
  }
  bool wait_ready() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ready_; });
  }
  // Waits (up to 10 s) for the hint number `n` (from 0) and answers it.
  std::optional<nlohmann::json> wait_hint(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return hints_.size() > n; })) return std::nullopt;
    return hints_[n];
  }
  std::size_t hints() const {
    std::lock_guard lock(mutex_);
    return hints_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<nlohmann::json> hints_;
};

void move_pointer(int x, int y) {
  // --sync waits until the X server has the pointer there.
  if (std::system(fmt::format("xdotool mousemove --sync {} {}", x, y).c_str()) != 0) {
    std::_Exit(30);
  }
}

// The top-level window (below the root) that takes the pointer where it is now, as the X
// server sees it, and the top-level window holding `xid`.
struct PointerWindows {
  Window under_pointer = 0;
  Window bar_top = 0;
};
PointerWindows pointer_windows(std::uint64_t xid) {
  PointerWindows seen;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return seen;
  Window root = DefaultRootWindow(display);
  Window root_return = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display, root, &root_return, &seen.under_pointer, &rx, &ry, &wx, &wy, &mask);
  Window w = static_cast<Window>(xid);
  for (;;) {
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root_return, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    w = parent;
  }
  seen.bar_top = w;
  XCloseDisplay(display);
  return seen;
}

void run_bar_hover(std::atomic<bool>* recording) {
  auto log = std::make_shared<PageLog>();
  platform::ShellConfig config;
  config.identifier = "app.sorv.hovertest";
  config.product_name = "Sorvanel";
  platform::WindowSpec main{.label = "main", .page = "main.html", .title = "Hover test"};
  platform::WindowSpec bar_spec = bar_window_spec();  // the program's own bar, over kBarPage
  bar_spec.page = "bar.html";
  config.windows = {main, bar_spec};
  config.assets = [](const std::string& path) -> std::optional<platform::PageAsset> {
    if (path == "/bar.html") return platform::PageAsset{kBarPage, "text/html", {}};
    if (path == "/main.html") return platform::PageAsset{"<!doctype html><p>main", "text/html", {}};
    return std::nullopt;
  };
  config.on_command = [log](platform::AppShell&, const std::string& window, const std::string& cmd,
                            const nlohmann::json& args, platform::PageReply reply) {
    reply(true, "null");
    if (window != "sorv-bar") return;
    if (cmd == "ready") log->ready();
    if (cmd == "seen_event" && args.value("name", "") == "sorv:pill-hover") {
      log->hint(args.value("payload", nlohmann::json()));
    }
  };
  config.on_setup = [log, bar_spec, recording](platform::AppShell& shell) -> Result<void> {
    std::thread([&shell, log, bar_spec, recording] {
      dictation::BarContext context;
      context.shell = std::shared_ptr<platform::AppShell>(&shell, [](platform::AppShell*) {});
      context.settings = [] {
        Settings settings = default_settings();
        settings.idle_bar_visible = true;
        return std::optional<Settings>(settings);
      };
      context.recording = [recording] { return recording->load(); };
      context.ui_language = [] { return std::string("en"); };
      context.clock = platform::make_system_clock();
      context.spec = bar_spec;
      auto bar = std::make_shared<dictation::Bar>(std::move(context));
      auto hover = std::make_shared<dictation::PillHover>(
          bar, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
      move_pointer(100, 100);
      if (!bar->show_bar()) std::_Exit(10);
      hover->start_pill_hover();
      if (!log->wait_ready()) std::_Exit(11);
      // One monitor of 1280 x 800 without panels: the bar at 480,698, its idle pill's middle
      // at 640,790 and the recording pill from 520 to 760 across, 748 to 793 down.
      bool placed = false;
      for (int i = 0; i < 200 && !placed; ++i) {
        auto frame = shell.window_frame("sorv-bar");
        placed = frame && *frame == platform::WindowFrame{true, {480, 698}, {320, 96}};
        if (!placed) std::this_thread::sleep_for(50ms);
      }
      if (!placed) std::_Exit(12);
      const auto xid = shell.native_window_id("sorv-bar");
      if (!xid) std::_Exit(13);
      auto expect_hint = [&](std::size_t n, const nlohmann::json& want, int code) {
        auto got = log->wait_hint(n);
        if (!got || *got != want) {
          std::fprintf(stderr, "hint %zu: %s, wanted %s\n", n, got ? got->dump().c_str() : "none",
                       want.dump().c_str());
          std::_Exit(code);
        }
      };
      auto holds_pointer = [&] {
        const auto seen = pointer_windows(*xid);
        return seen.under_pointer != 0 && seen.under_pointer == seen.bar_top;
      };

      // Over the bar but off its pill the pointer passes through to what lies below.
      move_pointer(640, 720);
      if (holds_pointer()) std::_Exit(14);
      // Onto the idle pill: the hint; the bar takes the pointer there.
      move_pointer(640, 790);
      expect_hint(0, "Hold Ctrl+Space", 15);
      if (!holds_pointer()) std::_Exit(16);
      // 8 px right of the narrow zone stays hovered (the hovered bar's margin is 10)...
      move_pointer(640 + 26 + 8, 790);
      // ...up into the bar off the pill it is left.
      move_pointer(640 + 26 + 8, 730);
      expect_hint(1, nullptr, 17);
      if (holds_pointer()) std::_Exit(18);
      // 8 px right of the narrow zone does not start a hover.
      move_pointer(640 + 26 + 8, 790);
      move_pointer(640, 790);
      expect_hint(2, "Hold Ctrl+Space", 19);
      move_pointer(100, 100);
      expect_hint(3, nullptr, 20);

      // A take records: the whole recording pill counts, at once where the pointer rests.
      move_pointer(530, 760);
      *recording = true;
      bar->recording_changed();
      expect_hint(4, "Hold Ctrl+Space", 21);
      // It stops: the pill narrows and the pointer is off it.
      *recording = false;
      bar->recording_changed();
      expect_hint(5, nullptr, 22);
      if (log->hints() != 6) std::_Exit(23);
      SHUTDOWN = true;
      shell.request_exit(0);
    }).detach();
    return {};
  };
  auto built = platform::build_desktop_shell(std::move(config));
  if (!built) std::_Exit(2);
  (*built)->run_loop();
}

TEST(BarHoverOnX, TheXServerTellsThePillHoverAndPassesThePointerElsewhere) {
  SORV_REQUIRE_DESKTOP();
  static std::atomic<bool> recording{false};
  EXPECT_EXIT(run_bar_hover(&recording), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorv_lib
