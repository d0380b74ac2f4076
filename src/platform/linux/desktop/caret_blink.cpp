#include "platform/linux/desktop/caret_blink.h"

namespace sorv_lib::platform {

CaretBlink::CaretBlink() {
  gboolean blink = TRUE;
  gint timeout = 10;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout",
               &timeout, nullptr);
  desktop_blinks_ = blink;
  timeout_s_ = timeout > 0 ? static_cast<guint>(timeout) : 1;
  input();
}

CaretBlink::~CaretBlink() {
  if (timer_) g_source_remove(timer_);
}

void CaretBlink::watch(GtkWidget* window, GtkWidget* view) {
  // Connected before the default handlers and never stopping the event: the page gets it too.
  g_signal_connect(window, "key-press-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&CaretBlink::on_event), this);
}

void CaretBlink::input() {
  if (!desktop_blinks_) return;
  set_blink(true);
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add_seconds(timeout_s_, &CaretBlink::on_timeout, this);
}

gboolean CaretBlink::on_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretBlink*>(self)->input();
  return FALSE;
}

gboolean CaretBlink::on_timeout(gpointer self) {
  auto* blink = static_cast<CaretBlink*>(self);
  blink->timer_ = 0;
  blink->set_blink(false);
  return G_SOURCE_REMOVE;
}

void CaretBlink::set_blink(bool on) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean now = FALSE;
  g_object_get(settings, "gtk-cursor-blink", &now, nullptr);
  // Only a change is written: every write reaches the web processes.
  if (static_cast<bool>(now) != on) g_object_set(settings, "gtk-cursor-blink", on, nullptr);
}

}  // namespace sorv_lib::platform
