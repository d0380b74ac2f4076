#include <time.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/system_queries.h"

namespace sorv_lib::platform {

namespace {

std::uint32_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
            static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
  return static_cast<std::uint32_t>(ms);
}

// Milliseconds since the last keyboard or mouse input of the X session; none without a
// display or without the screen-saver extension. A connection of its own per query, so
// that no other thread's display is touched.
std::optional<std::uint64_t> x_idle_ms() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = info->idle;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return idle;
}

class LinuxSystemQueries final : public SystemQueries {
 public:
  // Programs on this desktop are never installed from an app package.
  std::optional<std::string> package_full_name() override { return std::nullopt; }
  // The tick of the last input on the clock of tick_count: now minus the session's idle time.
  std::optional<std::uint32_t> last_input_tick() override {
    auto idle = x_idle_ms();
    if (!idle) return std::nullopt;
    return static_cast<std::uint32_t>(monotonic_ms() - static_cast<std::uint32_t>(*idle));
  }
  std::uint32_t tick_count() override { return monotonic_ms(); }
};

}  // namespace

std::shared_ptr<SystemQueries> make_linux_system_queries() {
  return std::make_shared<LinuxSystemQueries>();
}

}  // namespace sorv_lib::platform
