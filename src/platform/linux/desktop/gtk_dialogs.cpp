// The message dialog and the browser without a shell: what start-up failures and the crash
// path use before (or without) the shell.
#include <gtk/gtk.h>

#include <cstdio>

#include <spdlog/spdlog.h>

#include "platform/app_shell.h"
#include "platform/linux/desktop/gtk_support.h"
#include "platform/linux/desktop/web_process_options.h"

namespace sorv_lib::platform {

DialogAnswer show_system_dialog(const MessageDialog& dialog,
                                std::chrono::milliseconds wait_for_loop) {
  const bool ok_only = dialog.buttons == DialogButtons::Ok;
  const DialogAnswer dismissed = ok_only ? DialogAnswer::Ok : DialogAnswer::Cancel;
  auto to_stderr = [&] {
    std::fprintf(stderr, "%s\n\n%s\n", dialog.caption.c_str(), dialog.text.c_str());
    return dismissed;
  };
  auto show = [&]() -> DialogAnswer {
    if (!gtk_init_check(nullptr, nullptr)) return to_stderr();
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            ok_only ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                            dialog.text.c_str());
    if (!ok_only) {
      gtk_dialog_add_buttons(GTK_DIALOG(box), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO,
                             "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    }
    gtk_window_set_title(GTK_WINDOW(box), dialog.caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    switch (response) {
      case GTK_RESPONSE_YES:
        return DialogAnswer::Yes;
      case GTK_RESPONSE_NO:
        return DialogAnswer::No;
      case GTK_RESPONSE_OK:
        return DialogAnswer::Ok;
      default:
        return dismissed;
    }
  };
  if (on_main_thread()) return show();
  // GTK belongs to the main thread: its loop shows the dialog, and this thread waits for the
  // user's answer. A loop that does not take it in time (not running yet, ended, or stuck
  // behind this very thread) would leave the caller waiting for ever.
  if (auto answer = run_on_loop_and_wait<DialogAnswer>(show, wait_for_loop)) return *answer;
  spdlog::warn("the main loop did not take the dialog \"{}\" within {} ms", dialog.caption,
               wait_for_loop.count());
  return to_stderr();
}

void open_url_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch_context_for_other_programs().get(),
                                         &error) &&
      error) {
    g_error_free(error);
  }
}

}  // namespace sorv_lib::platform
