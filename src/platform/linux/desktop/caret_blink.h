// The text caret of the pages blinks the way GTK's own text fields do: while the user works in
// one of the program's windows, and for the desktop's blink timeout ("gtk-cursor-blink-timeout",
// 10 s by default) after the last key or button press or focus change, then it stays lit; on a
// desktop that never blinks it is lit from the start.
//
// WebKitGTK follows the desktop's blink period but not its timeout, and it must never see
// "gtk-cursor-blink" off: with blinking off, a focused field whose caret happened to be lit
// keeps the web process drawing every display frame for as long as the field keeps the focus
// (several per cent of a core while the sign-in page waits), and one whose caret happened to
// be dark stays without a caret. A caret that stays lit is made instead with the longest blink
// period ("gtk-cursor-blink-time"), after which the caret of the focused field is set lit once
// more: the pages do that when told (page_channel.cpp). Loop thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

namespace sorv_lib::platform {

class CaretBlink {
 public:
  // Reads the desktop's blink settings; the caret blinks now and stops after the timeout.
  // `relight` tells every page to light its focused field's caret again.
  explicit CaretBlink(std::function<void()> relight);
  ~CaretBlink();
  CaretBlink(const CaretBlink&) = delete;
  CaretBlink& operator=(const CaretBlink&) = delete;

  // Follows the input of a window and of its web view.
  void watch(GtkWidget* window, WebKitWebView* view);
  // Input arrived: the caret blinks again, for a whole timeout from now.
  void input();

 private:
  static gboolean on_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_timeout(gpointer self);
  static void on_view_destroyed(GtkWidget* view, gpointer self);
  // The caret stops blinking and the focused field's caret is lit.
  void hold_lit();
  void set_blink_time(gint ms);

  std::function<void()> relight_;
  bool desktop_blinks_ = true;  // the desktop's own choice; a caret it keeps steady stays so
  gint desktop_blink_time_ms_ = 1200;
  guint timeout_s_ = 10;
  guint timer_ = 0;
  std::vector<WebKitWebView*> views_;  // the watched views still alive
};

}  // namespace sorv_lib::platform
