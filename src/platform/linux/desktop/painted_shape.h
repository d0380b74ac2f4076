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

// A web view without GPU compositing keeps the pixels of its last pictures where its page has
// since become transparent: a page that shrinks (the bar's pill giving way to the idle marker)
// leaves the old picture on screen. A new size makes the view paint anew from a clear picture,
// so the content of a see-through `window` is narrowed by one transparent top row and given
// its size back: a moment after the page changed its look, once more a little later for a
// page slow to follow, and after 5 s, when a notice has given way to the idle look. Nothing
// happens while the screen is composited.
void repaint_from_clear(GtkWidget* window, GtkWidget* content);

}  // namespace sorv_lib::platform
