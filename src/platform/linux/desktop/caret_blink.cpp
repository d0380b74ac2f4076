#include "platform/linux/desktop/caret_blink.h"

#include <utility>

namespace sorv_lib::platform {
namespace {

// The longest blink period GTK accepts: WebKit lights or darkens the caret once in about
// twelve days, which is never for a user.
constexpr gint kSteadyBlinkTimeMs = G_MAXINT;

}  // namespace

CaretBlink::CaretBlink(std::function<void()> relight) : relight_(std::move(relight)) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean blink = TRUE;
  gint time = 1200;
  gint timeout = 10;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &time,
               "gtk-cursor-blink-timeout", &timeout, nullptr);
  desktop_blinks_ = blink;
  desktop_blink_time_ms_ = time;
  timeout_s_ = timeout > 0 ? static_cast<guint>(timeout) : 1;
  if (!desktop_blinks_) {
    // Set before any page runs: every caret is placed lit and never changes.
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kSteadyBlinkTimeMs,
                 nullptr);
    return;
  }
  input();
}

CaretBlink::~CaretBlink() {
  if (timer_) g_source_remove(timer_);
  for (WebKitWebView* view : views_) {
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_toplevel(GTK_WIDGET(view)), this);
  }
}

void CaretBlink::watch(GtkWidget* window, WebKitWebView* view) {
  // Connected before the default handlers and never stopping the event: the page gets it too.
  g_signal_connect(window, "key-press-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(view, "destroy", G_CALLBACK(&CaretBlink::on_view_destroyed), this);
  views_.push_back(view);
}

void CaretBlink::input() {
  if (!desktop_blinks_) return;
  set_blink_time(desktop_blink_time_ms_);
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
  blink->hold_lit();
  return G_SOURCE_REMOVE;
}

void CaretBlink::on_view_destroyed(GtkWidget* view, gpointer self) {
  auto& views = static_cast<CaretBlink*>(self)->views_;
  std::erase(views, WEBKIT_WEB_VIEW(view));
}

void CaretBlink::hold_lit() {
  // The new period reaches the web process before the pages are told: both travel in order
  // on the connection to it.
  set_blink_time(kSteadyBlinkTimeMs);
  relight_();
}

void CaretBlink::set_blink_time(gint ms) {
  GtkSettings* settings = gtk_settings_get_default();
  gint now = 0;
  g_object_get(settings, "gtk-cursor-blink-time", &now, nullptr);
  // Only a change is written: every write reaches the web processes.
  if (now != ms) g_object_set(settings, "gtk-cursor-blink-time", ms, nullptr);
}

}  // namespace sorv_lib::platform
