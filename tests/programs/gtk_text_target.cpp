// A GTK window that desktop tests deliver text into.
//
//   gtk_text_target text OUT [PREFILL]   a text view; its whole text is written to the file OUT
//                                        ("-": no file) after every change, through OUT.tmp and a
//                                        rename, and "changed N T" printed: N characters now, T
//                                        the moment of the change (CLOCK_MONOTONIC, nanoseconds)
//   gtk_text_target password [PREFILL]   a password entry
//   gtk_text_target inert                a window with nothing that takes text
//   gtk_text_target button               a focused button that prints "pressed" when pressed
//   gtk_text_target copy-rich HTML TEXT  an inert window that put HTML (text/html) and its plain
//                                        TEXT (UTF8_STRING) on the clipboard
//   gtk_text_target copy-image           an inert window that put a 16x16 red image on the
//                                        clipboard (GTK offers it in every format it can write)
//   gtk_text_target copy-text FILE       an inert window that put the text of FILE on the
//                                        clipboard (GTK offers it in every text format)
//
// Prints "ready PID" once the window has the keyboard focus. The caret stands after PREFILL.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string g_out;

void write_text(GtkTextBuffer* buffer, gpointer) {
  const gint64 changed_at = g_get_monotonic_time();
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  if (g_out != "-") {
    const std::string tmp = g_out + ".tmp";
    {
      std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
      file << text;
    }
    std::rename(tmp.c_str(), g_out.c_str());
  }
  std::printf("changed %ld %lld\n", g_utf8_strlen(text, -1),
              static_cast<long long>(changed_at) * 1000);
  std::fflush(stdout);
  g_free(text);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  static bool told = false;
  if (!told) {
    told = true;
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
  }
  return FALSE;
}

std::string g_html;
std::string g_plain;

void give_rich(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const std::string& text = info == 0 ? g_html : g_plain;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void clear_rich(GtkClipboard*, gpointer) {}

void on_pressed(GtkButton*, gpointer) {
  std::printf("pressed\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "text";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ("sorv-target-" + mode).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* focus = nullptr;
  if (mode == "text") {
    g_out = argc > 2 ? argv[2] : "-";
    GtkWidget* view = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    if (argc > 3) gtk_text_buffer_set_text(buffer, argv[3], -1);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    g_signal_connect(buffer, "changed", G_CALLBACK(write_text), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    focus = view;
  } else if (mode == "password") {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    if (argc > 2) gtk_entry_set_text(GTK_ENTRY(entry), argv[2]);
    gtk_container_add(GTK_CONTAINER(window), entry);
    focus = entry;
  } else if (mode == "button") {
    GtkWidget* button = gtk_button_new_with_label("Delete everything");
    g_signal_connect(button, "clicked", G_CALLBACK(on_pressed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), button);
    focus = button;
  } else {
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("nothing to type into"));
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (mode == "copy-rich") {
    g_html = argc > 2 ? argv[2] : "";
    g_plain = argc > 3 ? argv[3] : "";
    GtkTargetEntry targets[] = {{const_cast<gchar*>("text/html"), 0, 0},
                                {const_cast<gchar*>("UTF8_STRING"), 0, 1}};
    gtk_clipboard_set_with_data(clipboard, targets, 2, give_rich, clear_rich, nullptr);
  } else if (mode == "copy-image") {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
    gdk_pixbuf_fill(image, 0xff0000ff);
    gtk_clipboard_set_image(clipboard, image);
    g_object_unref(image);
  } else if (mode == "copy-text") {
    gchar* text = nullptr;
    gsize size = 0;
    if (argc > 2 && g_file_get_contents(argv[2], &text, &size, nullptr)) {
      gtk_clipboard_set_text(clipboard, text, static_cast<gint>(size));
      g_free(text);
    }
  }
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  gtk_widget_show_all(window);
  if (focus) gtk_widget_grab_focus(focus);
  if (mode == "password") gtk_editable_set_position(GTK_EDITABLE(focus), -1);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
