/*
 * Keeps each watched window's last-read frame in a map under a mutex, so any thread can ask for
 * it, and clears the entry whenever GTK reports a change. watch() makes a Watch record owned by
 * the window and connects GTK signals that all lead to forget(), while destroy leads to drop().
 * The loop thread reads a frame with read_window_frame and stores it with keep(). kept() hands out
 * copies taken under the lock.
 */
#include "platform/linux/desktop/window_frames.h"

namespace sorv_lib::platform {

namespace {

// What the window's signal handlers need; freed with the window.
struct Watch {
  WindowFrames* frames;
  std::string label;
};

void changed(GtkWidget*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->frames->forget(watch->label);
}

gboolean changed_by_event(GtkWidget* window, GdkEvent*, gpointer data) {
  changed(window, data);
  return FALSE;  // GTK's own handling goes on
}

gboolean property_changed(GtkWidget* window, GdkEventProperty* event, gpointer data) {
  // The window manager tells the size of the frame it drew around the window.
  if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) changed(window, data);
  return FALSE;
}

void scale_changed(GObject* window, GParamSpec*, gpointer data) {
  changed(GTK_WIDGET(window), data);
}

}  // namespace

WindowFrame read_window_frame(GtkWidget* window, int scale) {
  WindowFrame frame;
  frame.visible = gtk_widget_get_visible(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  // An unmapped window has no frame extents from the window manager, so GTK's own position and
  // size are used instead.
  if (gdk && gtk_widget_get_mapped(window)) {
    // The frame the window manager put around the window (none for the bars).
    GdkRectangle extents{};
    gdk_window_get_frame_extents(gdk, &extents);
    // For example, extents at (100, 50) sized 400x300 with scale 2 give position (200, 100) and
    // size 800x600.
    frame.position = {extents.x * scale, extents.y * scale};
    frame.size = {extents.width * scale, extents.height * scale};
  } else {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    frame.position = {x * scale, y * scale};
    frame.size = {width * scale, height * scale};
  }
  return frame;
}

void WindowFrames::watch(const std::string& label, GtkWidget* window) {
  {
    std::lock_guard lock(mutex_);
    // A newly watched label starts with no frame, so its first kept() entry says it must be read;
    // watching a label again also clears its frame.
    frames_[label] = std::nullopt;
  }
  auto* watch = new Watch{this, label};
  // The Watch is deleted with the window's data, so signal handlers never see it freed while the
  // window lives.
  g_object_set_data_full(G_OBJECT(window), "sorv-frame-watch", watch,
                         [](gpointer data) { delete static_cast<Watch*>(data); });
  g_signal_connect(window, "show", G_CALLBACK(changed), watch);
  g_signal_connect(window, "hide", G_CALLBACK(changed), watch);
  g_signal_connect(window, "map-event", G_CALLBACK(changed_by_event), watch);
  g_signal_connect(window, "unmap-event", G_CALLBACK(changed_by_event), watch);
  g_signal_connect(window, "configure-event", G_CALLBACK(changed_by_event), watch);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(property_changed), watch);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(scale_changed), watch);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* watch = static_cast<Watch*>(data);
                     watch->frames->drop(watch->label);
                   }),
                   watch);
}

void WindowFrames::forget(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // A label that is no longer followed stays absent, yet the callback below still runs for it.
    if (auto it = frames_.find(label); it != frames_.end()) it->second.reset();
  }
  // The callback runs after the lock is released, so it may call kept() without deadlocking on the
  // non-recursive mutex.
  if (changed_) changed_(label);
}

void WindowFrames::keep(const std::string& label, const WindowFrame& frame) {
  std::lock_guard lock(mutex_);
  // A frame read after drop() is discarded, so a late read never brings a destroyed window back.
  if (auto it = frames_.find(label); it != frames_.end()) it->second = frame;
}

std::vector<std::pair<std::string, std::optional<WindowFrame>>> WindowFrames::kept(
    std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::optional<WindowFrame>>> out;
  // lower_bound takes a string_view because the map's std::less<> is transparent. With prefix
  // "bar", this yields "bar" and "bar-left" and stops at "baz".
  for (auto it = frames_.lower_bound(prefix); it != frames_.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;  // labels with the prefix sort together
    out.emplace_back(it->first, it->second);
  }
  return out;
}

void WindowFrames::drop(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    frames_.erase(label);
  }
  if (changed_) changed_(label);
}

}  // namespace sorv_lib::platform
