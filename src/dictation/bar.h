// The bar windows: one small always-on-top web window per monitor, centred near the bottom of
// its monitor just above the panels, showing the recording state, the level and notices (the
// page draws it; this module creates, places, shows, hides and watches the windows). Clicks
// pass through a bar except on its pill (bar_hover.h decides which bar the pointer is on and
// records it here as the interactive bar).
//
// One Bar per process, made by app/ at start-up and shared with the take, the commands and
// the two background tasks. Every function may be called from any thread: the shell marshals
// window work onto its loop. The interactive label and the last report time each have their
// own lock, the re-place count is atomic; the watchdog's tick counter and pending flag belong
// to the watchdog task alone. No lock is held across a window call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dictation/take.h"
#include "ground/error.h"
#include "platform/app_shell.h"
#include "platform/clock.h"
#include "platform/desktop_windows.h"
#include "settings/settings.h"

namespace sorv_lib::dictation {

// What every bar window's label begins with.
inline constexpr std::string_view kBarPrefix = "sorv-bar";
// The label of the bar of the monitor at `index`: "sorv-bar", then "sorv-bar-2", "sorv-bar-3".
std::string bar_label(std::size_t index);
// A window is a bar window when its label begins with kBarPrefix.
bool is_bar_label(std::string_view label);
// Monitors left to right, then top to bottom.
bool monitor_order(const platform::Monitor& a, const platform::Monitor& b);

// The bar's physical size on a monitor of this scale: trunc(320 s) x trunc(96 s).
platform::PhysicalSize bar_size(double scale);
// Where a bar of the actual size `size` goes: centred on the whole monitor's width, its bottom
// edge trunc(6 s) above the bottom of the work area.
platform::PhysicalPoint bar_position(const platform::Monitor& monitor, platform::PhysicalSize size);

// Suspends the calling task for a while; tests step time with their own.
using BarWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// Waits on a timer of the task's own executor.
BarWait timer_wait();

struct BarContext {
  std::shared_ptr<platform::AppShell> shell;
  // Keeps windows above the others; null: not re-asserted.
  std::shared_ptr<platform::DesktopWindows> windows;
  // A settings snapshot; none while the shared state is not registered.
  std::function<std::optional<Settings>()> settings;
  // True while a take records.
  std::function<bool()> recording;
  // The core's UI language code ("en" until the pages set one).
  std::function<std::string()> ui_language;
  // Telemetry events; empty: dropped.
  std::function<void(const std::string&, nlohmann::ordered_json)> telemetry;
  std::shared_ptr<platform::Clock> clock;  // the hourly report
  // The declared bar window of the application configuration; further bars are made from it
  // under their own label.
  platform::WindowSpec spec;
};

// Also the take's view of the bars.
class Bar final : public BarWindows {
 public:
  explicit Bar(BarContext context);

  // Every monitor gets its bar, placed and shown; surplus bars close. The result is the first
  // monitor's (or the single default bar's).
  Result<void> show_bar() override;
  // Gets or creates one bar, places it (on `monitor`, else its own or the primary one), shows
  // it, keeps it above, sets its click-through state and makes it unfocusable.
  Result<void> ensure_bar_window(const std::string& label,
                                 const std::optional<platform::Monitor>& monitor);
  // Creates a bar window; Other "create {label}: {error}".
  Result<void> build_bar_window(const std::string& label);
  // Sizes and positions a bar; problems are logged.
  void place_bar(const std::string& label, const std::optional<platform::Monitor>& monitor);
  // Hides every bar window; always succeeds.
  Result<void> hide_bar();
  // Hides the bars unless the idle pill is wanted.
  void hide_bar_if_idle() override;
  // The `idle_bar_visible` setting; false without settings.
  bool idle_bar_wanted() const;
  bool recording() const;
  // A take began or stopped recording: the bars' pointer zones follow (see on_change).
  void recording_changed() override;

  // The hovered bar, which takes clicks on its pill with the wider margin; none: every bar
  // takes the pointer only where hovering would begin.
  void set_interactive_bar(std::optional<std::string> label);
  bool is_clip_label(std::string_view label) const;
  // Gives the bar of `label`, of the outer size `size`, its pointer zone: its pill's area (see
  // pill_area; the wider one while it is the interactive bar) while a take records or the idle
  // pill is wanted, none otherwise. Everywhere else clicks pass through.
  Result<void> apply_pointer_zone(const std::string& label, platform::PhysicalSize size);
  // `changed` runs after the bars were shown or hidden and after the recording flag changed
  // (the hover looks at them again); it must not wait. Set once, by the hover.
  void on_change(std::function<void()> changed);

  // One check of the watchdog (after its wait): two agreeing mismatches in a row re-place the
  // bars. Watchdog task only (tests call it directly).
  void watchdog_check();
  // The watchdog: a check every 2 s until shutdown.
  asio::awaitable<void> replace_bar_after_display_change(BarWait wait);

  const BarContext& context() const { return context_; }

 private:
  void after_show(const std::string& label, bool recreated);
  void changed() const;
  void report_replaced(std::size_t monitors);
  void telemetry(const std::string& event, nlohmann::ordered_json properties) const;

  BarContext context_;

  mutable std::mutex interactive_mutex_;
  std::optional<std::string> interactive_;

  mutable std::mutex changed_mutex_;
  std::function<void()> changed_;

  std::mutex report_mutex_;
  std::optional<platform::MonoTime> last_report_;
  std::atomic<std::uint64_t> replaced_since_report_{0};

  std::uint64_t ticks_ = 0;
  bool pending_ = false;
};

}  // namespace sorv_lib::dictation
