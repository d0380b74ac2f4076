/*
 * Creates, sizes, places, shows and hides one bar window per monitor, labelled in monitor order,
 * and keeps each one above other windows, unfocusable and click-through except for its pointer
 * zone. show_bar runs ensure_bar_window for every monitor; that builds missing windows from the
 * declared spec, places them, shows them (recreating a window once if showing fails) and finishes
 * with after_show. Every show or hide ends in the change callback, which lets the hover look
 * again. A watchdog coroutine checks every two seconds and re-places all bars only after two
 * checks in a row find a missing, surplus, resized or moved bar. Re-placements reach telemetry at
 * most once an hour, carrying the count of those in between.
 */
#include "dictation/bar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "desktop/topmost.h"
#include "dictation/bar_hover.h"
#include "ground/phase.h"
#include "ground/runtime.h"

namespace sorv_lib::dictation {

using platform::Monitor;
using platform::PhysicalPoint;
using platform::PhysicalSize;

namespace {

// The watchdog's wait between checks; kReportEvery spaces the re-place telemetry events.
constexpr std::chrono::seconds kWatchdogPeriod{2};
constexpr std::chrono::seconds kReportEvery{3600};
constexpr int kTolerance = 2;  // physical pixels a bar may be off before it counts as moved

// Truncates toward zero and clamps to [0, INT_MAX]: 320 at scale 1.25 gives 400, and a negative
// product gives 0.
int scaled(double logical, double scale) {
  const double value = std::trunc(logical * scale);
  return static_cast<int>(std::clamp(value, 0.0, double(std::numeric_limits<int>::max())));
}

// The sort is stable, so monitors with the same x and y keep the shell's order.
std::vector<Monitor> sorted(std::vector<Monitor> monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), monitor_order);
  return monitors;
}

}  // namespace

// There is no "-1" label: index 0 gives the bare prefix and index 1 gives "sorv-bar-2".
std::string bar_label(std::size_t index) {
  if (index == 0) return std::string(kBarPrefix);
  return fmt::format("{}-{}", kBarPrefix, index + 1);
}

bool is_bar_label(std::string_view label) {
  return label.starts_with(kBarPrefix);
}

bool monitor_order(const Monitor& a, const Monitor& b) {
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

PhysicalSize bar_size(double scale) {
  return {scaled(320, scale), scaled(96, scale)};
}

// Horizontal centring uses the whole monitor, vertical placement the work area. Example: x 1920,
// width 2560, work_y 0, work_height 1400, scale 1.25 and size 400x120 give x = 1080 + 1920 = 3000
// and y = 1400 - 120 - trunc(7.5) = 1273.
PhysicalPoint bar_position(const Monitor& monitor, PhysicalSize size) {
  const std::int32_t x = (monitor.width - size.width) / 2 + monitor.x;
  const std::int32_t y =
      monitor.work_y + monitor.work_height - size.height - scaled(6, monitor.scale);
  return {x, y};
}

BarWait timer_wait() {
  return [](std::chrono::milliseconds delay) { return pause_for(delay); };
}

Bar::Bar(BarContext context) : context_(std::move(context)) {}

// A missing settings callback and an empty snapshot both count as not wanted.
bool Bar::idle_bar_wanted() const {
  if (!context_.settings) return false;
  auto settings = context_.settings();
  return settings && settings->idle_bar_visible;
}

bool Bar::recording() const {
  return context_.recording && context_.recording();
}

void Bar::telemetry(const std::string& event, nlohmann::ordered_json properties) const {
  if (context_.telemetry) context_.telemetry(event, std::move(properties));
}

void Bar::set_interactive_bar(std::optional<std::string> label) {
  std::lock_guard lock(interactive_mutex_);
  interactive_ = std::move(label);
}

bool Bar::is_clip_label(std::string_view label) const {
  std::lock_guard lock(interactive_mutex_);
  return interactive_ && *interactive_ == label;
}

// With no take recording and no idle pill wanted, the zone stays none and clicks pass through the
// whole bar; within_bar also yields none when the pill area lies off the bar.
Result<void> Bar::apply_pointer_zone(const std::string& label, PhysicalSize size) {
  const bool taking = recording();
  std::optional<platform::PhysicalRect> zone;
  if (taking || idle_bar_wanted()) {
    zone = within_bar(size, pill_area(size, taking, is_clip_label(label)));
  }
  return context_.shell->set_pointer_zone(label, zone);
}

void Bar::on_change(std::function<void()> changed) {
  std::lock_guard lock(changed_mutex_);
  changed_ = std::move(changed);
}

// The callback is copied under the lock and run after it is released, so a callback that calls
// back into on_change cannot deadlock on the mutex.
void Bar::changed() const {
  std::function<void()> changed;
  {
    std::lock_guard lock(changed_mutex_);
    changed = changed_;
  }
  if (changed) changed();
}

void Bar::recording_changed() {
  changed();
}

// With no monitor list, one default bar is shown and place_bar falls back to the window's own or
// the primary monitor.
Result<void> Bar::show_bar() {
  auto& shell = *context_.shell;
  auto monitors = shell.monitors();
  if (!monitors || monitors->empty()) {
    auto shown = ensure_bar_window(bar_label(0), std::nullopt);
    changed();
    return shown;
  }
  const auto ordered = sorted(std::move(*monitors));

  Result<void> first;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto shown = ensure_bar_window(bar_label(i), ordered[i]);
    // Failures of the other bars are logged by ensure_bar_window but not returned.
    if (i == 0) first = std::move(shown);
  }
  // Surplus bars close from the first index past the monitor count and stop at the first missing
  // label.
  for (std::size_t i = ordered.size(); shell.window_exists(bar_label(i)); ++i) {
    (void)shell.close_window(bar_label(i));
  }
  changed();
  return first;
}

Result<void> Bar::build_bar_window(const std::string& label) {
  // Each bar is the declared spec with only its label changed.
  platform::WindowSpec spec = context_.spec;
  spec.label = label;
  if (auto made = context_.shell->create_window(spec); !made) {
    return fail(AppError::other(fmt::format("create {}: {}", label, fmt_app_error(made.error()))));
  }
  return {};
}

void Bar::after_show(const std::string& label, bool recreated) {
  auto& shell = *context_.shell;
  if (context_.windows) {
    desktop::reassert_topmost(*context_.windows, shell.native_window_id(label), label);
  }
  // Clicks pass through but for the pill (placed: its actual size).
  const PhysicalSize size = shell.outer_size(label).value_or(bar_size(1.0));
  if (auto set = apply_pointer_zone(label, size); !set) {
    spdlog::warn("{} set_ignore_cursor_events{} failed: {}", label,
                 recreated ? " after recreate" : "", fmt_app_error(set.error()));
  }
  (void)shell.set_focusable(label, false);
}

// A failed show is retried once after closing and rebuilding the window; only the second failure
// is returned, and a successful recreate sends telemetry.
Result<void> Bar::ensure_bar_window(const std::string& label,
                                    const std::optional<Monitor>& monitor) {
  auto& shell = *context_.shell;
  if (!shell.window_exists(label)) {
    if (auto built = build_bar_window(label); !built) return built;
  }
  place_bar(label, monitor);
  auto shown = shell.show_window(label);
  if (shown) {
    after_show(label, false);
    return {};
  }

  spdlog::warn("{} show() failed: {}, recreating", label, fmt_app_error(shown.error()));
  (void)shell.close_window(label);
  if (auto built = build_bar_window(label); !built) return built;
  place_bar(label, monitor);
  shown = shell.show_window(label);
  if (!shown) {
    const std::string error = fmt_app_error(shown.error());
    spdlog::error("{} recreate+show failed: {}", label, error);
    return fail(AppError::other(fmt::format("{} show: {}", label, error)));
  }
  after_show(label, true);
  telemetry("heal.sorvbar_recreate", nlohmann::ordered_json::object());
  return {};
}

void Bar::place_bar(const std::string& label, const std::optional<Monitor>& given) {
  auto& shell = *context_.shell;
  std::optional<Monitor> monitor = given;
  if (!monitor) monitor = shell.window_monitor(label);
  if (!monitor) monitor = shell.primary_monitor();
  if (!monitor) {
    spdlog::error("sorv-bar: no monitor available, leaving at default position");
    return;
  }

  // The size is set only when it differs; the actual size is then read back, because the position
  // is computed from what the shell applied.
  const PhysicalSize target = bar_size(monitor->scale);
  auto current = shell.outer_size(label);
  if (!current || *current != target) {
    if (auto set = shell.set_outer_size(label, target); !set) {
      spdlog::warn("sorv-bar set_size failed: {}", fmt_app_error(set.error()));
    }
  }
  const PhysicalSize actual = shell.outer_size(label).value_or(target);
  if (auto moved = shell.set_outer_position(label, bar_position(*monitor, actual)); !moved) {
    spdlog::warn("sorv-bar set_position failed: {}", fmt_app_error(moved.error()));
  }
}

// Hide failures are only logged, and change listeners run even when no bar window exists.
Result<void> Bar::hide_bar() {
  auto& shell = *context_.shell;
  bool any = false;
  for (const auto& label : shell.window_labels()) {
    if (!is_bar_label(label)) continue;
    any = true;
    if (auto hidden = shell.hide_window(label); !hidden) {
      spdlog::warn("{} hide() failed: {}", label, fmt_app_error(hidden.error()));
    }
  }
  if (!any) spdlog::warn("sorv-bar window missing during hide");
  changed();
  return {};
}

void Bar::hide_bar_if_idle() {
  if (!idle_bar_wanted()) {
    (void)hide_bar();
  } else {
    changed();  // the idle pill stays: its zone follows the end of the take
  }
}

void Bar::watchdog_check() {
  // Ticks count every call, idle ones included, which paces the topmost re-assertion below.
  ++ticks_;
  const bool taking = recording();
  if (!taking && !idle_bar_wanted()) {
    // Clearing pending here keeps a mismatch from before an idle stretch from counting as the
    // first of two.
    pending_ = false;
    return;
  }
  auto& shell = *context_.shell;
  auto listed = shell.monitors();
  // No monitor list (or an empty one, where the single default bar stays where the shell put
  // it): nothing to compare with.
  if (!listed || listed->empty()) return;
  const auto monitors = sorted(std::move(*listed));

  bool mismatch = false;
  for (std::size_t i = 0; i < monitors.size() && !mismatch; ++i) {
    const std::string label = bar_label(i);
    if (!shell.window_exists(label)) {
      mismatch = true;
      break;
    }
    auto frame = shell.window_frame(label);
    if (!frame || !frame->visible) continue;  // hidden or unreadable: accepted
    // Every fifth tick (every 10 s at the 2 s period), or on every tick while recording.
    if (ticks_ % 5 == 0 || taking) {
      if (context_.windows) {
        desktop::reassert_topmost(*context_.windows, shell.native_window_id(label), label);
      }
    }
    const PhysicalSize want = bar_size(monitors[i].scale);
    // The expected position comes from the frame's actual size. With a wanted 400x120, a 402 wide
    // frame still matches and a 403 wide one does not.
    const PhysicalPoint at = bar_position(monitors[i], frame->size);
    mismatch = std::abs(frame->size.width - want.width) > kTolerance ||
               std::abs(frame->size.height - want.height) > kTolerance ||
               std::abs(frame->position.x - at.x) > kTolerance ||
               std::abs(frame->position.y - at.y) > kTolerance;
  }
  // A bar past the monitor count means a monitor went away.
  if (!mismatch && shell.window_exists(bar_label(monitors.size()))) mismatch = true;  // surplus
  if (!mismatch) {
    pending_ = false;
    return;
  }
  // Two consecutive checks, about 2 s apart, must both disagree, so brief states during a display
  // change are ignored.
  if (!pending_) {
    pending_ = true;  // one more check must agree
    return;
  }
  pending_ = false;
  if (auto shown = show_bar(); shown) {
    spdlog::info("sorv-bar re-placed for {} monitor(s)", monitors.size());
    report_replaced(monitors.size());
  } else {
    spdlog::warn("sorv-bar re-place after display change failed: {}", fmt_app_error(shown.error()));
  }
}

// The first call ever reports at once with also_since_last 0; later calls within the hour only
// count. Example: a report at t=0, three re-places within the hour, then one at t=3700 s reports
// also_since_last 3.
void Bar::report_replaced(std::size_t monitors) {
  const auto now = context_.clock->now_monotonic();
  std::optional<std::uint64_t> also;
  {
    std::lock_guard lock(report_mutex_);
    if (!last_report_ ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_report_) >= kReportEvery) {
      last_report_ = now;
      also = replaced_since_report_.exchange(0);
    }
  }
  if (!also) {
    replaced_since_report_.fetch_add(1);
    return;
  }
  nlohmann::ordered_json properties;
  properties["monitors"] = monitors;
  properties["also_since_last"] = *also;
  telemetry("heal.sorvbar_replaced", std::move(properties));
}

asio::awaitable<void> Bar::replace_bar_after_display_change(BarWait wait) {
  // Each pass waits first and then checks, so the loop ends within one period once RUNNING clears
  // or SHUTDOWN is set.
  for (;;) {
    co_await wait(kWatchdogPeriod);
    if (!RUNNING.load() || SHUTDOWN.load()) co_return;
    watchdog_check();
  }
}

}  // namespace sorv_lib::dictation
