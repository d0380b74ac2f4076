// A see-through bar window on the real X server, read back from the screen: under openbox
// alone (no compositing manager) the pixels around what the page draws show the window below,
// not a black box, and what the page stops drawing (the hover hint going away) leaves no trace;
// with a compositing manager (xcompmgr, started here) the page's faint parts are blended as
// before; when it stops, the bar is cut to its page again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/startup.h"
#include "platform/app_shell.h"
#include "support/test_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern char** environ;

namespace sorv_lib::platform {
namespace {

using namespace std::chrono_literals;

// A 320 x 96 page on a transparent background: an opaque red pill near the bottom and a faint
// blue strip (a quarter opaque, like a soft shadow) near the top left; while "sorv:pill-hover"
// holds a text, an opaque blue hint beside the pill.
constexpr const char* kBarPage = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
#pill { position: fixed; left: 110px; top: 50px; width: 100px; height: 30px; background: #ff0000; }
#faint { position: fixed; left: 20px; top: 10px; width: 60px; height: 20px;
         background: rgba(0, 0, 255, 0.25); }
#hint { position: fixed; left: 220px; top: 40px; width: 80px; height: 40px; background: #0000ff;
        display: none; }
</style></head><body><div id="pill"></div><div id="faint"></div><div id="hint"></div><script>
window.__sorvShell = { event(name, payload) {
  if (name === 'sorv:pill-hover') document.getElementById('hint').style.display = payload ? 'block' : 'none';
} };
</script></body></html>)";

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// Where the test looks, in the bar's own pixels.
constexpr int kPillX = 160, kPillY = 65;   // inside the pill
constexpr int kOutX = 250, kOutY = 20;     // nothing drawn there
constexpr int kFaintX = 50, kFaintY = 20;  // inside the faint strip
constexpr int kHintX = 260, kHintY = 60;   // inside the hint while it shows

// The screen as the user sees it: one pixel of the root window.
Rgb screen_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {-1, -1, -1};
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
          static_cast<int>(pixel & 0xff)};
}

bool near(Rgb got, Rgb want) {
  return std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 &&
         std::abs(got.b - want.b) <= 24;
}

constexpr Rgb kGreen{32, 192, 64};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

// A green desktop below the bar: what the bar must let through.
void paint_backdrop(Display* display) {
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, (kGreen.r << 16) | (kGreen.g << 8) | kGreen.b);
  XClearWindow(display, root);
  XSync(display, False);
}

bool composited(Display* display) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

// Waits (polling the screen) until `holds` is true, up to `limit`.
bool wait_for(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return holds();
}

// The checks, on their own thread and X connection while the shell's loop runs; the process
// ends with 0 when all hold, or with the number of the first that failed.
void check_bar(AppShell& shell) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) std::_Exit(20);
  paint_backdrop(display);
  if (!shell.set_outer_position("sorv-bar", {400, 500})) std::_Exit(21);
  if (!shell.show_window("sorv-bar")) std::_Exit(22);
  const auto xid = shell.native_window_id("sorv-bar");
  if (!xid) std::_Exit(23);

  int bx = 0;
  int by = 0;
  auto at = [&](int x, int y) { return screen_pixel(display, bx + x, by + y); };
  auto report = [&](const char* when) {
    const Rgb below = at(-20, kOutY);
    std::fprintf(stderr, "%s: desktop %d,%d,%d\n", when, below.r, below.g, below.b);
    const Rgb pill = at(kPillX, kPillY);
    const Rgb out = at(kOutX, kOutY);
    const Rgb faint = at(kFaintX, kFaintY);
    std::fprintf(stderr, "%s: pill %d,%d,%d outside %d,%d,%d faint %d,%d,%d\n", when, pill.r,
                 pill.g, pill.b, out.r, out.g, out.b, faint.r, faint.g, faint.b);
  };
  // Where the bar is on the screen, once the window manager has placed it.
  auto placed = [&] {
    Window child = 0;
    return XTranslateCoordinates(display, static_cast<Window>(*xid), DefaultRootWindow(display), 0,
                                 0, &bx, &by, &child) &&
           near(at(kPillX, kPillY), kRed);
  };
  // The desktop just left of the bar (a compositing manager paints its own backdrop).
  auto desktop = [&] { return at(-20, kOutY); };
  // Without a compositor: the pill as drawn, everything else (the faint strip too) shows the
  // green desktop below.
  auto cut_to_page = [&] {
    return near(desktop(), kGreen) && near(at(kPillX, kPillY), kRed) &&
           near(at(kOutX, kOutY), kGreen) && near(at(kFaintX, kFaintY), kGreen);
  };
  // With one: the faint strip blended, a quarter blue over the desktop.
  auto blended = [&] {
    const Rgb below = desktop();
    const Rgb mix{below.r * 3 / 4, below.g * 3 / 4, below.b * 3 / 4 + 64};
    return near(at(kPillX, kPillY), kRed) && near(at(kOutX, kOutY), below) &&
           near(at(kFaintX, kFaintY), mix);
  };

  if (!wait_for(placed, 30s)) {
    report("no pill on the screen");
    std::_Exit(10);
  }
  if (composited(display)) std::_Exit(24);  // the session must start without a compositor
  if (!wait_for(cut_to_page, 30s)) {
    report("without a compositor");
    std::_Exit(11);
  }
  // The hover hint comes and goes: the desktop shows again where it was.
  shell.emit_to("sorv-bar", "sorv:pill-hover", "Hold Ctrl+Space");
  if (!wait_for([&] { return near(at(kHintX, kHintY), kBlue); }, 30s)) std::_Exit(15);
  shell.emit_to("sorv-bar", "sorv:pill-hover", nullptr);
  if (!wait_for([&] { return near(at(kHintX, kHintY), kGreen) && cut_to_page(); }, 30s)) {
    const Rgb hint = at(kHintX, kHintY);
    std::fprintf(stderr, "after the hint: %d,%d,%d\n", hint.r, hint.g, hint.b);
    std::_Exit(16);
  }

  pid_t compositor = -1;
  char name[] = "xcompmgr";
  char* argv[] = {name, nullptr};
  if (::posix_spawnp(&compositor, name, nullptr, nullptr, argv, environ) != 0) std::_Exit(25);
  const bool took_over = wait_for([&] { return composited(display); }, 30s);
  const bool blends = took_over && wait_for(blended, 30s);
  if (!blends) report("with xcompmgr");
  ::kill(compositor, SIGTERM);
  ::waitpid(compositor, nullptr, 0);
  if (!took_over) std::_Exit(12);
  if (!blends) std::_Exit(13);

  if (!wait_for([&] { return !composited(display); }, 30s)) std::_Exit(26);
  if (!wait_for(cut_to_page, 30s)) {
    report("after xcompmgr ended");
    std::_Exit(14);
  }
  XCloseDisplay(display);
  shell.request_exit(0);
}

void run_bar_shell() {
  ShellConfig config;
  config.identifier = "app.sorv.bartest";
  config.product_name = "Sorvanel";
  WindowSpec bar = bar_window_spec();  // the program's own bar, over the test's page
  bar.page = "bar.html";
  bar.title = "Shape test bar";
  config.windows = {bar};
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/bar.html") return std::nullopt;
    return PageAsset{
        kBarPage, "text/html", {{"Content-Security-Policy", "style-src 'unsafe-inline'"}}};
  };
  config.on_command = [](AppShell&, const std::string&, const std::string&, const nlohmann::json&,
                         PageReply reply) { reply(true, "null"); };
  config.on_setup = [](AppShell& shell) -> Result<void> {
    std::thread([&shell] { check_bar(shell); }).detach();
    return {};
  };
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(2);
  (*shell)->run_loop();
}

TEST(BarShape, SeeThroughWithAndWithoutACompositor) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(run_bar_shell(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorv_lib::platform
