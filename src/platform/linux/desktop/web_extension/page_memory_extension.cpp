// Our module in the pages' web process. It does two things:
// - The pages allocate through the C library (GLib, cairo, pango, WebKit's own text and painting
//   paths), and glibc keeps what they free inside its heap for the next allocation: megabytes
//   after a take or a view change, held for as long as the process lives. When the shell says
//   the pages are at rest, the module hands that free memory back (malloc_trim) and tells the
//   shell what it gave back.
// - It hands every message of a page's console to that page's view, which writes it to the
//   program's log (page_console.h) rather than to the terminal.
//
// Built as its own shared module into a folder beside the desktop program; the shell points
// WebKit at that folder (page_memory.h), and WebKit loads the module into each web process it
// starts. It links nothing of ours.
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>

#include "platform/linux/desktop/page_memory_messages.h"

namespace {

// The process's resident memory in kilobytes; 0 when it cannot be read.
gint64 resident_kb() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<gint64>(resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

gboolean on_message(WebKitWebExtension* extension, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, sorv_lib::platform::kTrimHeapMessage) != 0) return FALSE;
  const gint64 before = resident_kb();
  const gint64 started = g_get_monotonic_time();
  malloc_trim(0);
  const gint64 took_us = g_get_monotonic_time() - started;
  const gint64 after = resident_kb();
  GVariant* figures = g_variant_new("(xxx)", before, after, took_us);
  // Floating until the message takes it; no answer is expected.
  WebKitUserMessage* report =
      webkit_user_message_new(sorv_lib::platform::kHeapTrimmedMessage, figures);
  webkit_web_extension_send_message_to_context(extension, report, nullptr, nullptr, nullptr);
  return TRUE;
}

void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* console, gpointer) {
  // A GVariant text must be valid UTF-8.
  const char* raw_text = webkit_console_message_get_text(console);
  const char* raw_source = webkit_console_message_get_source_id(console);
  gchar* text = g_utf8_make_valid(raw_text ? raw_text : "", -1);
  gchar* source_id = g_utf8_make_valid(raw_source ? raw_source : "", -1);
  GVariant* parameters =
      g_variant_new("(uusus)", static_cast<guint32>(webkit_console_message_get_source(console)),
                    static_cast<guint32>(webkit_console_message_get_level(console)), text,
                    static_cast<guint32>(webkit_console_message_get_line(console)), source_id);
  g_free(text);
  g_free(source_id);
  // Floating until the message takes it; no answer is expected.
  WebKitUserMessage* message =
      webkit_user_message_new(sorv_lib::platform::kConsoleMessage, parameters);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
