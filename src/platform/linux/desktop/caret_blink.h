// The text caret of the pages blinks the way GTK's own text fields do: while the user works in
// one of the program's windows, and for the desktop's blink timeout ("gtk-cursor-blink-timeout",
// 10 s by default) after the last key or button press or focus change, then it stays lit.
// WebKitGTK follows the desktop's "gtk-cursor-blink" setting but not its timeout: a focused
// field left alone (the sign-in page's e-mail field) would redraw its page twice a second for
// as long as the window is open, several per cent of a core with compositing. Loop thread only.
#pragma once

#include <gtk/gtk.h>

namespace sorv_lib::platform {

class CaretBlink {
 public:
  // Reads the desktop's blink settings; the caret blinks now and stops after the timeout.
  CaretBlink();
  ~CaretBlink();
  CaretBlink(const CaretBlink&) = delete;
  CaretBlink& operator=(const CaretBlink&) = delete;

  // Follows the input of a window and of its web view.
  void watch(GtkWidget* window, GtkWidget* view);
  // Input arrived: the caret blinks again, for a whole timeout from now.
  void input();

 private:
  static gboolean on_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_timeout(gpointer self);
  void set_blink(bool on);

  bool desktop_blinks_ = true;  // the desktop's own choice; a caret it keeps steady stays so
  guint timeout_s_ = 10;
  guint timer_ = 0;
};

}  // namespace sorv_lib::platform
