// Tells when the desktop changes in a way windows placed on it follow: a monitor added,
// removed or moved (RandR, also the monitors made with `xrandr --setmonitor`), the screen
// resized, or the work area changed (a panel came or went, another desktop became current).
// Follows GDK's own X connection from the loop thread; nothing runs while nothing changes.
#pragma once

#include <gdk/gdk.h>

#include <functional>

namespace sorv_lib::platform {

class DesktopChanges {
 public:
  DesktopChanges() = default;
  ~DesktopChanges();
  DesktopChanges(const DesktopChanges&) = delete;
  DesktopChanges& operator=(const DesktopChanges&) = delete;

  // From now on `changed` runs on the loop thread after each such change. Loop thread, once
  // GTK is initialised; a second call only replaces `changed`.
  void follow(std::function<void()> changed);

 private:
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self);

  std::function<void()> changed_;
  GdkWindow* root_ = nullptr;  // while followed
  int randr_event_base_ = -1;  // -1: no RandR
  unsigned long workarea_ = 0;
  unsigned long current_desktop_ = 0;
};

}  // namespace sorv_lib::platform
