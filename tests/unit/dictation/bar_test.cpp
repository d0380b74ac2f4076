/*
 * Exercises the dictation bar: one bar window per monitor, sized by the monitor's scale, centred
 * across it and set above the bottom of its work area. A failed show rebuilds the bar once, the
 * bars hide unless the idle pill or a take wants them, and a watchdog repairs a bar only after two
 * agreeing checks. The BarTest fixture wires a Bar to a memory app shell, memory desktop windows,
 * a fake clock and callbacks that read the fixture's own fields, so tests steer settings,
 * recording and language by assigning members before calling the bar. PillHover sits on that bar
 * with an executor that runs each job inline, so hover events are visible as soon as a crossing
 * returns.
 */
#include "dictation/bar.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "desktop/hotkey_binding.h"
#include "dictation/bar_hover.h"
#include "ground/phase.h"
#include "platform/memory/fake_clock.h"
#include "platform/memory/memory_app_shell.h"
#include "platform/memory/memory_desktop.h"
#include "support/manual_ticker.h"

namespace sorv_lib::dictation {
namespace {

using platform::Monitor;
using platform::PhysicalPoint;
using platform::PhysicalRect;
using platform::PhysicalSize;

// Builds a monitor whose work area equals its full area; tests narrow the work area by editing the
// fields afterwards.
Monitor monitor(int x, int y, int w, int h, double scale = 1.0) {
  return {.name = "M",
          .x = x,
          .y = y,
          .width = w,
          .height = h,
          .work_x = x,
          .work_y = y,
          .work_width = w,
          .work_height = h,
          .scale = scale};
}

struct Sent {
  std::string event;
  nlohmann::ordered_json properties;
};

// Bars over the memory shell, a fake clock, recorded telemetry and a settings record the test
// changes.
class BarTest : public ::testing::Test {
 protected:
  // The default layout is two monitors side by side: 1280 x 800 at the origin and 1024 x 768 to
  // its right.
  BarTest() {
    shell_->set_monitors({monitor(0, 0, 1280, 800), monitor(1280, 0, 1024, 768)});
    BarContext context;
    context.shell = shell_;
    context.windows = windows_;
    // Returns nullopt while state_registered_ is false, which lets a test run the bar with no
    // settings at all.
    context.settings = [this]() -> std::optional<Settings> {
      if (!state_registered_) return std::nullopt;
      return settings_;
    };
    context.recording = [this] { return recording_; };
    context.ui_language = [this] { return language_; };
    // Records every telemetry call into sent_, which events() filters by name.
    context.telemetry = [this](const std::string& e, nlohmann::ordered_json p) {
      sent_.push_back({e, std::move(p)});
    };
    context.clock = clock_;
    // This is the base window spec. The tests expect each bar to keep its page and title while
    // show_bar sizes and places it per monitor.
    context.spec = {.label = "sorv-bar",
                    .page = "sorv-bar.html",
                    .title = "Sorvanel Bar",
                    .width = 320,
                    .height = 96,
                    .position = std::pair{0, 0},
                    .visible = false,
                    .resizable = false,
                    .decorations = false,
                    .transparent = true,
                    .always_on_top = true,
                    .skip_taskbar = true,
                    .focus = false};
    bar_ = std::make_shared<Bar>(std::move(context));
    // Checks run at once, on the thread that asked for them.
    hover_ = std::make_shared<PillHover>(bar_, [](std::function<void()> job) { job(); });
  }

  // Returns the JSON dumps of every recorded event with this name, in send order.
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& s : sent_) {
      if (s.event == name) out.push_back(s.properties.dump());
    }
    return out;
  }
  PhysicalPoint position(const std::string& label) const { return shell_->window(label)->position; }
  PhysicalSize size(const std::string& label) const { return shell_->window(label)->size; }
  // Lists each "sorv:pill-hover" event the shell delivered as the target window label, a space,
  // and the payload's JSON: a quoted hint or null.
  std::vector<std::string> hover_events() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events.events_named("sorv:pill-hover")) {
      out.push_back(e.window + " " + e.payload.dump());
    }
    return out;
  }

  std::shared_ptr<platform::MemoryAppShell> shell_ = std::make_shared<platform::MemoryAppShell>();
  std::shared_ptr<platform::MemoryDesktopWindows> windows_ =
      std::make_shared<platform::MemoryDesktopWindows>();
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  Settings settings_ = default_settings();
  bool state_registered_ = true;
  bool recording_ = false;
  std::string language_ = "en";
  std::vector<Sent> sent_;
  std::shared_ptr<Bar> bar_;
  std::shared_ptr<PillHover> hover_;
};

// bar_size scales 320 x 96. bar_position centres across the full monitor width and keeps a gap of
// 6 px, scaled and truncated, above the bottom of the work area. At 100 %, x = (1920 - 320) / 2 =
// 800 and y = 1080 - 96 - 6 = 978. At 125 % the gap 7.5 truncates to 7, giving 1080 - 120 - 7 =
// 953. The 200 % case shows the work area's x and width are ignored: 1920 + (2560 - 640) / 2 =
// 2880, with a gap of 12.
TEST(BarPlacement, SizeAndPositionFollowTheScaleAndTheWorkArea) {
  struct Case {
    const char* name;
    Monitor monitor;
    PhysicalSize size;
    PhysicalPoint at;
  };
  Monitor panel = monitor(0, 0, 1920, 1080);
  panel.work_height = 1040;  // a 40-pixel panel at the bottom
  Monitor left_panel = monitor(1920, 0, 2560, 1440, 2.0);
  left_panel.work_x = 1980;  // a panel on the left changes nothing across
  left_panel.work_width = 2500;
  const Case cases[] = {
      {"100 %", monitor(0, 0, 1920, 1080), {320, 96}, {800, 978}},
      {"150 %", monitor(0, 0, 1920, 1080, 1.5), {480, 144}, {720, 927}},
      {"125 % truncates", monitor(0, 0, 1920, 1080, 1.25), {400, 120}, {760, 953}},
      {"panel at the bottom", panel, {320, 96}, {800, 938}},
      {"200 %, right of another", left_panel, {640, 192}, {1920 + 960, 1440 - 192 - 12}},
      {"left of the origin", monitor(-1024, 100, 1024, 768), {320, 96}, {-672, 100 + 768 - 102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bar_size(c.monitor.scale), c.size);
    EXPECT_EQ(bar_position(c.monitor, c.size), c.at);
  }
  // An odd leftover width rounds toward zero, also left of the origin.
  EXPECT_EQ(bar_position(monitor(-1001, 0, 1001, 800), {320, 96}).x, -1001 + 340);
}

// Label 0 is the bare "sorv-bar"; any index n above zero gets the suffix n + 1. monitor_order
// sorts by x and then by y, as the (0, 0) before (0, 1080) tie shows.
TEST(BarLabels, LabelsAndMonitorOrder) {
  EXPECT_EQ(bar_label(0), "sorv-bar");
  EXPECT_EQ(bar_label(1), "sorv-bar-2");
  EXPECT_EQ(bar_label(9), "sorv-bar-10");
  EXPECT_TRUE(is_bar_label("sorv-bar-7"));
  EXPECT_FALSE(is_bar_label("main"));

  std::vector<Monitor> list = {monitor(1920, 0, 100, 100), monitor(0, 1080, 100, 100),
                               monitor(-1280, 500, 100, 100), monitor(0, 0, 100, 100)};
  std::stable_sort(list.begin(), list.end(), monitor_order);
  std::vector<std::pair<int, int>> corners;
  for (const auto& m : list) corners.emplace_back(m.x, m.y);
  EXPECT_EQ(corners,
            (std::vector<std::pair<int, int>>{{-1280, 500}, {0, 0}, {0, 1080}, {1920, 0}}));
}

// The monitors are listed right one first, yet "sorv-bar" still goes to the left one: x = (1280 -
// 320) / 2 = 480, y = 800 - 96 - 6 = 698. "sorv-bar-2" gets x = 1280 + (1024 - 320) / 2 = 1632 and
// y = 768 - 102 = 666.
TEST_F(BarTest, ShowBarPutsOneBarOnEveryMonitorLeftToRightAndClosesSurplusOnes) {
  shell_->set_monitors({monitor(1280, 0, 1024, 768), monitor(0, 0, 1280, 800)});
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_EQ(position("sorv-bar"), (PhysicalPoint{480, 698}));
  EXPECT_EQ(position("sorv-bar-2"), (PhysicalPoint{1632, 666}));
  for (const char* label : {"sorv-bar", "sorv-bar-2"}) {
    SCOPED_TRACE(label);
    auto w = *shell_->window(label);
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(w.size, (PhysicalSize{320, 96}));
    // Clicks pass through but for the idle pill with the narrow margin.
    EXPECT_TRUE(w.zoned);
    // This is the idle pill zone in bar coordinates, both ends inclusive. Centre 160 less the 26
    // half-width and the 4 margin gives x 130 and width 61, and the zone runs from y 81 to the
    // bar's bottom.
    EXPECT_EQ(w.pointer_zone, (PhysicalRect{130, 81, 61, 15}));
    EXPECT_FALSE(w.focusable);
    EXPECT_EQ(w.spec.page, "sorv-bar.html");
    EXPECT_EQ(w.spec.title, "Sorvanel Bar");
  }
  // Each bar is also asked to stay above other windows.
  EXPECT_EQ(windows_->kept_above().size(), 2u);

  // A third monitor, then only one: the bars of the missing ones close.
  shell_->set_monitors(
      {monitor(0, 0, 1280, 800), monitor(1280, 0, 1024, 768), monitor(2304, 0, 800, 600)});
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_TRUE(shell_->window_exists("sorv-bar-3"));
  shell_->set_monitors({monitor(0, 0, 1280, 800)});
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_TRUE(shell_->window_exists("sorv-bar"));
  EXPECT_FALSE(shell_->window_exists("sorv-bar-2"));
  EXPECT_FALSE(shell_->window_exists("sorv-bar-3"));

  // Without a monitor list the default bar goes to the monitor it is on; without any monitor
  // it stays where it is.
  shell_->fail_monitors = true;
  shell_->change_window("sorv-bar", [](auto& w) { w.position = {7, 9}; });
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_EQ(position("sorv-bar"), (PhysicalPoint{480, 698}));
  shell_->fail_monitors = false;
  // An empty monitor list, unlike an unreadable one, leaves the bar at its moved position but
  // still shows it.
  shell_->set_monitors({});
  shell_->change_window("sorv-bar", [](auto& w) { w.position = {7, 9}; });
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_EQ(position("sorv-bar"), (PhysicalPoint{7, 9}));
  EXPECT_TRUE(shell_->window_visible("sorv-bar"));
}

// fail_next makes the next N show calls on that label fail. With one failure, the bar is closed,
// recreated and shown, and one heal.sorvbar_recreate is sent. With two failures the retry fails
// too; its error is returned and no recreate event is sent.
TEST_F(BarTest, AFailedShowRebuildsTheBarOnceAndASecondFailureIsTheResult) {
  shell_->fail_next("show", "sorv-bar", 1, "not mapped");
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_EQ(events("heal.sorvbar_recreate"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(shell_->window_visible("sorv-bar"));
  const auto calls = shell_->window_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "close sorv-bar"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "create sorv-bar"), calls.end());

  sent_.clear();
  shell_->fail_next("show", "sorv-bar", 2, "not mapped");
  auto shown = bar_->show_bar();
  ASSERT_FALSE(shown);
  EXPECT_EQ(fmt_app_error(shown.error()), "sorv-bar show: not mapped");
  EXPECT_TRUE(sent_.empty());

  // A bar that cannot even be created.
  shell_->fail_next("show", "sorv-bar-2", 1, "gone");
  shell_->fail_next("create", "sorv-bar-2", 1, "no web view");
  EXPECT_TRUE(bar_->show_bar());  // only the first monitor's result counts
  shell_->remove_window("sorv-bar-2");
  shell_->remove_window("sorv-bar");
  // With both bars gone show_bar must create them, and a create failure on the first monitor's bar
  // becomes the result.
  shell_->fail_next("create", "sorv-bar", 1, "no web view");
  auto created = bar_->show_bar();
  ASSERT_FALSE(created);
  EXPECT_EQ(fmt_app_error(created.error()), "create sorv-bar: no web view");
}

// With the idle pill on, hide_bar_if_idle leaves the bars shown; with it off, both bars hide while
// the main window stays visible.
TEST_F(BarTest, HideBarHidesEveryBarAndHideIfIdleKeepsTheIdlePill) {
  ASSERT_TRUE(bar_->show_bar());
  settings_.idle_bar_visible = true;
  bar_->hide_bar_if_idle();
  EXPECT_TRUE(shell_->window_visible("sorv-bar-2"));
  settings_.idle_bar_visible = false;
  bar_->hide_bar_if_idle();
  EXPECT_FALSE(shell_->window_visible("sorv-bar"));
  EXPECT_FALSE(shell_->window_visible("sorv-bar-2"));
  EXPECT_TRUE(shell_->window_visible("main"));

  state_registered_ = false;  // without settings the idle pill is not wanted
  EXPECT_FALSE(bar_->idle_bar_wanted());
  shell_->remove_window("sorv-bar");
  shell_->remove_window("sorv-bar-2");
  // hide_bar still succeeds when no bar window exists.
  EXPECT_TRUE(bar_->hide_bar());
}

// Each case starts from a placed bar and a check that finds nothing, so leftovers from an earlier
// case are cleared. The first check after a disturbance changes no window's existence; the second,
// agreeing check repairs. Drift of 2 px is tolerated, but 3 px of movement or size is not. A
// closed bar is recreated and a surplus "sorv-bar-3" closed, but a hidden bar is left hidden.
TEST_F(BarTest, TheWatchdogKeepsSmallMovesAndRepairsAfterTwoAgreeingChecks) {
  settings_.idle_bar_visible = true;
  ASSERT_TRUE(bar_->show_bar());
  const PhysicalPoint home = position("sorv-bar-2");

  struct Case {
    const char* name;
    std::function<void()> disturb;
    bool repaired;
  };
  const Case cases[] = {
      {"moved 2 px",
       [&] { shell_->change_window("sorv-bar-2", [](auto& w) { w.position.x += 2; }); }, false},
      {"moved 3 px",
       [&] { shell_->change_window("sorv-bar-2", [](auto& w) { w.position.y -= 3; }); }, true},
      {"3 px wider",
       [&] { shell_->change_window("sorv-bar-2", [](auto& w) { w.size.width += 3; }); }, true},
      {"closed", [&] { shell_->remove_window("sorv-bar-2"); }, true},
      {"surplus bar", [&] { (void)bar_->ensure_bar_window("sorv-bar-3", std::nullopt); }, true},
      {"hidden", [&] { (void)shell_->hide_window("sorv-bar-2"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bar_->show_bar());
    bar_->watchdog_check();  // all in place: clears what an earlier case left
    c.disturb();
    auto before = shell_->window("sorv-bar-2");
    bar_->watchdog_check();
    EXPECT_EQ(shell_->window("sorv-bar-2").has_value(), before.has_value()) << "first check acts";
    bar_->watchdog_check();
    if (c.repaired) {
      EXPECT_EQ(position("sorv-bar-2"), home);
      EXPECT_EQ(size("sorv-bar-2"), (PhysicalSize{320, 96}));
      EXPECT_FALSE(shell_->window_exists("sorv-bar-3"));
    } else if (before) {
      EXPECT_EQ(shell_->window("sorv-bar-2")->position, before->position);
      EXPECT_EQ(shell_->window("sorv-bar-2")->visible, before->visible);
    }
  }
}

// With the idle pill off, the bars hidden and no take, four checks change nothing, not even
// recreating the closed second bar. Once recording_ is true, two checks recreate and show it.
TEST_F(BarTest, TheWatchdogRestsWhileNeitherTheIdlePillNorATakeWantsTheBar) {
  settings_.idle_bar_visible = false;
  ASSERT_TRUE(bar_->show_bar());
  ASSERT_TRUE(bar_->hide_bar());
  shell_->remove_window("sorv-bar-2");
  for (int i = 0; i < 4; ++i) bar_->watchdog_check();
  EXPECT_FALSE(shell_->window_exists("sorv-bar-2"));
  EXPECT_FALSE(shell_->window_visible("sorv-bar"));

  recording_ = true;  // a take shows the bars; the watchdog then keeps them
  bar_->watchdog_check();
  bar_->watchdog_check();
  EXPECT_TRUE(shell_->window_visible("sorv-bar-2"));
}

// Each replace_once moves the first bar 50 px and runs the two checks that repair it. The first
// repair is reported at once, and the three at 10, 20 and 30 minutes are only counted. The repair
// 60 minutes after the report is sent with also_since_last 3 and the monitor count at that moment,
// now 1.
TEST_F(BarTest, RePlacesAreReportedOncePerHourWithTheCountSinceTheLastReport) {
  settings_.idle_bar_visible = true;
  ASSERT_TRUE(bar_->show_bar());
  auto replace_once = [&] {
    shell_->change_window("sorv-bar", [](auto& w) { w.position.x += 50; });
    bar_->watchdog_check();
    bar_->watchdog_check();
  };
  replace_once();
  EXPECT_EQ(events("heal.sorvbar_replaced"),
            std::vector<std::string>{R"({"monitors":2,"also_since_last":0})"});
  for (int i = 0; i < 3; ++i) {
    clock_->advance(std::chrono::minutes(10));
    replace_once();
  }
  EXPECT_EQ(events("heal.sorvbar_replaced").size(), 1u);
  clock_->advance(std::chrono::minutes(30));  // 60 minutes after the report
  shell_->set_monitors({monitor(0, 0, 1280, 800)});
  replace_once();
  EXPECT_EQ(events("heal.sorvbar_replaced"),
            (std::vector<std::string>{R"({"monitors":2,"also_since_last":0})",
                                      R"({"monitors":1,"also_since_last":3})"}));
}

TEST_F(BarTest, TheWatchdogTaskChecksEveryTwoSecondsAndEndsAtShutdown) {
  settings_.idle_bar_visible = true;
  ASSERT_TRUE(bar_->show_bar());
  // The loop runs under these process-wide flags; both are reset at the end so other tests see
  // them unset.
  RUNNING = true;
  SHUTDOWN = false;
  sorv_test::ManualTicker ticker;
  asio::thread_pool pool(1);
  std::atomic<bool> ended{false};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        // The wait function comes from the ManualTicker, so time passes only through
        // ticker.advance.
        co_await bar_->replace_bar_after_display_change(
            [&](std::chrono::milliseconds d) { return ticker.wait(d); });
        ended = true;
      },
      asio::detached);
  // The missing bar is not recreated on the tick at 2000 ms, only on the tick at 4000 ms; 1999 ms
  // into each period nothing has happened yet.
  shell_->remove_window("sorv-bar-2");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ticker.wait_pending(1));
    ticker.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(shell_->window_exists("sorv-bar-2"));
    ticker.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ticker.wait_pending(1));
  EXPECT_TRUE(shell_->window_exists("sorv-bar-2"));
  // The next tick after SHUTDOWN ends the loop, and join returns once the coroutine has finished.
  SHUTDOWN = true;
  ticker.advance(std::chrono::seconds(2));
  pool.join();
  EXPECT_TRUE(ended);
  RUNNING = false;
  SHUTDOWN = false;
}

TEST(BarHover, ThePillAreaOfBothPillsWithItsMargins) {
  // A bar at 480,698 of 320 x 96: centre x 640, bottom 794.
  const PhysicalPoint at{480, 698};
  const PhysicalSize one{320, 96};
  // Hit test in bar coordinates, half-open on the right and bottom.
  auto on_pill = [](PhysicalPoint bar, PhysicalSize size, PhysicalPoint p, bool recording,
                    bool hovered) {
    const PhysicalRect a = pill_area(size, recording, hovered);
    const int x = p.x - bar.x;
    const int y = p.y - bar.y;
    return a.x <= x && x < a.x + a.width && a.y <= y && y < a.y + a.height;
  };
  struct Case {
    const char* name;
    PhysicalPoint pointer;
    bool recording;
    bool hovered;
    bool on;
  };
  // Edges count as on the pill. The idle zone reaches centre ± 30 with margin 4, and its top is at
  // 794 - 4 - 7 - 4. The hovered margin of 10 reaches y 800 below the bar but not 801. The
  // recording pill spans 520 to 760, its top is 46 above the bar's bottom, and hovering does not
  // extend it below the bar.
  const Case cases[] = {
      {"idle centre", {640, 790}, false, false, true},
      {"idle right edge with margin 4", {640 + 30, 790}, false, false, true},
      {"idle left edge with margin 4", {640 - 30, 790}, false, false, true},
      {"8 px right of the idle zone, margin 4", {640 + 26 + 8, 790}, false, false, false},
      {"8 px right of the idle zone, margin 10", {640 + 26 + 8, 790}, false, true, true},
      {"idle top edge, margin 4", {640, 794 - 4 - 7 - 4}, false, false, true},
      {"above the idle top edge", {640, 794 - 4 - 7 - 5}, false, false, false},
      {"below the bar, margin 4", {640, 795}, false, false, false},
      {"below the bar, margin 10", {640, 800}, false, true, true},
      {"6 px below the bar, margin 10", {640, 801}, false, true, false},
      {"in the bar, above the pill", {640, 720}, false, true, false},
      {"recording pill left end", {520, 760}, true, false, true},
      {"left of the recording pill", {519, 760}, true, false, false},
      {"recording pill right end", {760, 760}, true, false, true},
      {"right of the recording pill", {761, 760}, true, false, false},
      {"recording pill top", {640, 794 - 46}, true, false, true},
      {"above the recording pill", {640, 794 - 47}, true, false, false},
      {"below the bar while recording", {640, 795}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_pill(at, one, c.pointer, c.recording, c.hovered), c.on);
  }
  // At 150 % the recording pill scales; the idle pill's 26 and 7 do not.
  const PhysicalSize big{480, 144};
  // At 150 % the recording pill's half-width becomes 180 and its height 69, while the idle pill's
  // 4 px bottom offset grows to 6.
  EXPECT_TRUE(on_pill({0, 0}, big, {240 - 180, 144 - 69}, true, false));
  EXPECT_FALSE(on_pill({0, 0}, big, {240 - 181, 100}, true, false));
  EXPECT_TRUE(on_pill({0, 0}, big, {240 + 30, 144 - 6 - 7 - 4}, false, false));
  EXPECT_FALSE(on_pill({0, 0}, big, {240 + 31, 140}, false, false));

  // What the window system gets is cut to the bar: the hovered margin below it is not there.
  EXPECT_EQ(within_bar(one, pill_area(one, false, true)), (PhysicalRect{124, 75, 73, 21}));
  // The recording pill already lies within the bar: x 40, width 241, y 50 to 96. A rect wholly
  // outside the bar gives nullopt.
  EXPECT_EQ(within_bar(one, pill_area(one, true, false)), (PhysicalRect{40, 50, 241, 46}));
  EXPECT_EQ(within_bar(one, PhysicalRect{-5, 96, 10, 10}), std::nullopt);
}

// Hold mode gives "Hold <hotkey>" and Toggle gives "Press <hotkey>", each phrased per language,
// with English for an unknown code. With no settings the hint names no key. The default settings
// hold Ctrl+Space.
TEST(BarHover, HintsInSixLanguages) {
  Settings hold = default_settings();
  Settings toggle = default_settings();
  toggle.hotkey_mode = HotkeyMode::Toggle;
  toggle.hotkey = "F9";
  struct Case {
    const char* lang;
    std::optional<Settings> settings;
    std::string hint;
  };
  const Case cases[] = {
      {"en", hold, "Hold Ctrl+Space"},
      {"en", toggle, "Press F9"},
      {"fr", toggle, "Appuyez sur F9"},
      {"de", toggle, "F9 drücken"},
      {"ja", toggle, "F9 を押す"},
      {"es", toggle, "Pulsa F9"},
      {"pt", toggle, "Pressione F9"},
      {"xx", toggle, "Press F9"},
      {"en", std::nullopt, "Hold your hotkey to dictate"},
      {"es", std::nullopt, "Mantén tu atajo para dictar"},
      {"fr", std::nullopt, "Maintenez votre raccourci pour dicter"},
      {"de", std::nullopt, "Tastenkürzel gedrückt halten zum Diktieren"},
      {"pt", std::nullopt, "Segure seu atalho para ditar"},
      {"ja", std::nullopt, "ショートカットを長押しして音声入力"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(pill_hover_hint(c.settings, c.lang), c.hint);
  }
  // The hotkey's label is the one of the language (German key names).
  EXPECT_EQ(pill_hover_hint(hold, "de"),
            desktop::hotkey_display_label("Ctrl+Space", "de") + " gedrückt halten");
}

// Each crossing into a bar sends that bar the hint, widens its zone to the hovered margin and
// makes it the clip label; crossing out sends null and narrows it again.
TEST_F(BarTest, ThePointerMovingBetweenTwoPillsTellsEachBarInTurn) {
  settings_.idle_bar_visible = true;
  ASSERT_TRUE(bar_->show_bar());
  hover_->start_pill_hover();
  const PhysicalRect narrow{130, 81, 61, 15};
  const PhysicalRect wide{124, 75, 73, 21};
  EXPECT_TRUE(hover_events().empty());

  ASSERT_TRUE(shell_->cross("sorv-bar", true));
  EXPECT_EQ(hover_events(), std::vector<std::string>{R"(sorv-bar "Hold Ctrl+Space")"});
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, wide);
  EXPECT_EQ(shell_->window("sorv-bar-2")->pointer_zone, narrow);
  EXPECT_TRUE(bar_->is_clip_label("sorv-bar"));
  // A bar shown again while hovered keeps taking clicks on its wide zone, with no new event.
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, wide);
  EXPECT_EQ(shell_->window("sorv-bar-2")->pointer_zone, narrow);
  EXPECT_EQ(hover_events().size(), 1u);

  // Over to the other monitor's pill: null to the first bar, then the hint to the second.
  shell_->cross("sorv-bar", false);
  shell_->cross("sorv-bar-2", true);
  EXPECT_EQ(hover_events(),
            (std::vector<std::string>{R"(sorv-bar "Hold Ctrl+Space")", "sorv-bar null",
                                      R"(sorv-bar-2 "Hold Ctrl+Space")"}));
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, narrow);
  EXPECT_EQ(shell_->window("sorv-bar-2")->pointer_zone, wide);
  EXPECT_TRUE(bar_->is_clip_label("sorv-bar-2"));

  // Turning the idle pill off releases the hovered bar at the next look (the page hides the
  // bars, which the hover hears of), and every bar lets the pointer through.
  settings_.idle_bar_visible = false;
  EXPECT_TRUE(bar_->hide_bar());
  EXPECT_EQ(hover_events().back(), "sorv-bar-2 null");
  EXPECT_FALSE(bar_->is_clip_label("sorv-bar-2"));
  EXPECT_FALSE(hover_->hovered());
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, std::nullopt);
  EXPECT_EQ(shell_->window("sorv-bar-2")->pointer_zone, std::nullopt);
  // A crossing the window system tells late changes nothing.
  shell_->cross("sorv-bar", true);
  // The count stays at 4: the three earlier events plus the null sent when the bars were hidden.
  EXPECT_EQ(hover_events().size(), 4u);
}

// A crossing counts only when the bar is shown and its frame can be read. The hidden bar and the
// failed window_frame read each give no event, and the third crossing gives the French Toggle hint
// with the French key label.
TEST_F(BarTest, TheHoverHintFollowsTheLanguageAndModeAndSkipsHiddenBars) {
  settings_.idle_bar_visible = true;
  settings_.hotkey_mode = HotkeyMode::Toggle;
  language_ = "fr";
  ASSERT_TRUE(bar_->show_bar());
  hover_->start_pill_hover();
  (void)shell_->hide_window("sorv-bar");
  shell_->cross("sorv-bar", true);  // told while hidden: not hovered
  EXPECT_TRUE(hover_events().empty());
  (void)shell_->show_window("sorv-bar");
  shell_->fail_next("window_frame", "sorv-bar", 1);  // unreadable: not hovered this time
  shell_->cross("sorv-bar", true);
  EXPECT_TRUE(hover_events().empty());
  shell_->cross("sorv-bar", true);
  EXPECT_EQ(hover_events(),
            std::vector<std::string>{"sorv-bar \"Appuyez sur " +
                                     desktop::hotkey_display_label("Ctrl+Space", "fr") + "\""});
}

TEST_F(BarTest, TheZonesFollowTheTakeAndTheHoverOutlivesIt) {
  settings_.idle_bar_visible = false;
  hover_->start_pill_hover();
  // A take shows the bars with the recording pill as their zone.
  recording_ = true;
  ASSERT_TRUE(bar_->show_bar());
  const PhysicalRect recording_pill{40, 50, 241, 46};
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, recording_pill);
  shell_->cross("sorv-bar", true);
  EXPECT_EQ(hover_->hovered(), "sorv-bar");
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, recording_pill);

  // The take stops; without the idle pill the bar lets every click through while it shows the
  // rest of the take, and the hover ends.
  recording_ = false;
  // recording_changed applies the end of the take here: it ends the hover with a null event and
  // recomputes the zone.
  bar_->recording_changed();
  EXPECT_FALSE(hover_->hovered());
  EXPECT_EQ(hover_events().back(), "sorv-bar null");
  EXPECT_EQ(shell_->window("sorv-bar")->pointer_zone, std::nullopt);

  // With the idle pill the zone narrows to it when the take stops.
  settings_.idle_bar_visible = true;
  recording_ = true;
  ASSERT_TRUE(bar_->show_bar());
  EXPECT_EQ(shell_->window("sorv-bar-2")->pointer_zone, recording_pill);
  recording_ = false;
  bar_->recording_changed();
  // This is the narrow idle zone, the same one show_bar set in the earlier tests.
  EXPECT_EQ(shell_->window("sorv-bar-2")->pointer_zone, (PhysicalRect{130, 81, 61, 15}));
}

}  // namespace
}  // namespace sorv_lib::dictation
