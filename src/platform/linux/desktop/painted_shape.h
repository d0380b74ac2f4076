// A see-through window (the bars) without a compositing manager. An X server without one
// shows a window's every pixel as it is, so a page drawn on a transparent background appears
// as a black box with the page in it. While the screen is not composited, the window's X
// bounding shape follows what it paints: only pixels painted at least about 40 % opaque belong to
// the window, and everything around them shows what lies below. When a compositing manager
// starts, the shape is dropped (the compositor blends the whole window); when it stops, the
// shape comes back with the next paint.
//
// Loop thread only, like every GTK call.
#pragma once

#include <gtk/gtk.h>

namespace sorv_lib::platform {

// Makes `window`'s bounding shape follow what `content` (its one child, which covers it)
// paints while the screen is not composited. Call once, before the window is realised; it holds
// until the window is destroyed.
void follow_painted_shape(GtkWidget* window, GtkWidget* content);

}  // namespace sorv_lib::platform
