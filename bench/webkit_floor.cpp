// The memory floor of a WebKitGTK program: one GTK window of the main window's size with a
// web view, nothing else. The memory benchmark (bench/memory.sh) measures it beside the
// desktop program in the same session.
//
//   webkit_floor [--no-accel] [URL]     (URL defaults to about:blank)
//
// --no-accel sets the hardware-acceleration policy NEVER, as the program does on a desktop
// without a GPU.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  bool accel = true;
  const char* url = "about:blank";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-accel") == 0) {
      accel = false;
    } else {
      url = argv[i];
    }
  }
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "webkit-floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!accel) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
