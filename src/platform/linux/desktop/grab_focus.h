// Keyboard grabs are no change of focus. While any client holds a keyboard grab (a global
// shortcut held down, another program's menu), X reports that the focused window lost the focus
// and, when the grab ends, that it got it back; GDK passes both on, so the pages would see a
// blur and a focus on every take dictated while one of our windows is in front (and the home
// view reloads its history and statistics on focus). Here such a pair is dropped before GDK sees
// it; a window that really loses the focus during a grab still hears of it.
//
// Loop thread only, like every GDK call.
#pragma once

#include <gdk/gdk.h>

#include <set>

namespace sorv_lib::platform {

// While it lives, the filter sits on the default GDK display (X11 only); made after GTK is
// initialised.
class GrabFocusFilter {
 public:
  GrabFocusFilter();
  ~GrabFocusFilter();
  GrabFocusFilter(const GrabFocusFilter&) = delete;
  GrabFocusFilter& operator=(const GrabFocusFilter&) = delete;

 private:
  static GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer self);

  bool installed_ = false;
  int xi_opcode_ = -1;
  // X windows whose focus went to a grab and has not come back yet.
  std::set<unsigned long> lent_;
};

}  // namespace sorv_lib::platform
