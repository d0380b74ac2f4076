// The memory floor of a WebKitGTK program: one GTK window of the main window's size with a
// web view, nothing else. The memory benchmark (bench/memory.sh) measures it beside the
// desktop program in the same session.
//
//   webkit_floor [--no-accel] [--bars N] [URL]     (URL defaults to about:blank)
//
// --no-accel sets the hardware-acceleration policy NEVER, as the program does on a desktop
// without a GPU. --bars N adds N small windows whose views share the first view's web process
// (as the program's bars do), each showing about:blank: what a view costs on its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace {

GtkWidget* window_with(WebKitWebView* view, const char* title, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  bool accel = true;
  int bars = 0;
  const char* url = "about:blank";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-accel") == 0) {
      accel = false;
    } else if (std::strcmp(argv[i], "--bars") == 0 && i + 1 < argc) {
      bars = std::atoi(argv[++i]);
    } else {
      url = argv[i];
    }
  }
  gtk_init(nullptr, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  if (!accel) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  GtkWidget* window = window_with(view, "webkit-floor", 1100, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, url);
  gtk_widget_show_all(window);
  for (int i = 0; i < bars; ++i) {
    auto* bar = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "settings", settings, nullptr));
    webkit_web_view_load_uri(bar, "about:blank");
    gtk_widget_show_all(window_with(bar, "webkit-floor-bar", 320, 96));
  }
  g_object_unref(settings);
  gtk_main();
  return 0;
}
