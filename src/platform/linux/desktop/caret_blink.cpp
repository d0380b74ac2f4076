#include "platform/linux/desktop/caret_blink.h"

namespace sorv_lib::platform {
namespace {

// The longest blink period GTK accepts: WebKit lights or darkens the caret once in about
// twelve days, which is never for a user.
constexpr gint kSteadyBlinkTimeMs = G_MAXINT;

// Our own script world in every page: the pages neither see nor change what runs here.
constexpr const char* kWorld = "sorv-caret";

// Run at each page's start in our world. `relightCaret()` lights the caret of a focused text
// field again: WebKit lights a caret only when it is placed, and a change of blink period
// leaves it lit or dark, as it happened to be. The field gives up the focus for one drawn frame
// and takes it back, which places its caret where it was (the page sees blur and focus on the
// field). Skipped while an input method composes (the focus change would end the
// composition); a key pressed in the gap brings the focus back before the key lands, and a
// click in the gap leaves the focus where the click put it.
constexpr const char* kFieldScript = R"JS((() => {
  let composing = false;
  addEventListener("compositionstart", () => { composing = true; }, true);
  addEventListener("compositionend", () => { composing = false; }, true);
  globalThis.relightCaret = () => {
    const field = document.activeElement;
    const selection = document.getSelection();
    if (composing || !document.hasFocus() || !selection || selection.type !== "Caret") return;
    const text = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
    if (!text || !field.matches(":read-write")) return;
    let settled = false;
    const settle = (refocus) => {
      if (settled) return;
      settled = true;
      removeEventListener("keydown", onKey, true);
      removeEventListener("mousedown", onPointer, true);
      const free = !document.activeElement || document.activeElement === document.body;
      if (refocus && free && field.isConnected) field.focus({ preventScroll: true });
    };
    const onKey = () => settle(true);
    const onPointer = () => settle(false);
    addEventListener("keydown", onKey, true);
    addEventListener("mousedown", onPointer, true);
    field.blur();
    requestAnimationFrame(() => requestAnimationFrame(() => settle(true)));
  };
})();)JS";

}  // namespace

CaretBlink::CaretBlink() {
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
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kFieldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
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
  // The new period reaches the web process before the script does: both travel in order.
  set_blink_time(kSteadyBlinkTimeMs);
  for (WebKitWebView* view : views_) {
    webkit_web_view_evaluate_javascript(view, "relightCaret()", -1, kWorld, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void CaretBlink::set_blink_time(gint ms) {
  GtkSettings* settings = gtk_settings_get_default();
  gint now = 0;
  g_object_get(settings, "gtk-cursor-blink-time", &now, nullptr);
  // Only a change is written: every write reaches the web processes.
  if (now != ms) g_object_set(settings, "gtk-cursor-blink-time", ms, nullptr);
}

}  // namespace sorv_lib::platform
