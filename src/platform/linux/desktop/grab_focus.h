// Keyboard grabs are no change of focus. While any client holds a keyboard grab (a global
// shortcut held down, another program's menu), X reports that the focused window lost the focus
// and, when the grab ends, that it got it back; GDK passes both on, so the pages would see a
// blur and a focus on every take dictated while one of our windows is in front (and the home
// view reloads its history and statistics on focus). Here such a pair is dropped before GDK sees
// it; a window that really loses the focus during a grab still hears of it.
//
// Loop thread only, like every GDK call.
#pragma once

namespace sorv_lib::platform {

// Installs the filter on the default GDK display (X11 only); once per process, after GTK is
// initialised.
void ignore_grab_focus_changes();

}  // namespace sorv_lib::platform
