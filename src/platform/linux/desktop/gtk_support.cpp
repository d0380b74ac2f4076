/*
 * Hands tasks to the GLib default main context as idle sources that run once, tells whether the
 * caller is the main thread, and wraps the shell's RGBA images as pixbufs.
 */
#include "platform/linux/desktop/gtk_support.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace sorv_lib::platform {

namespace {

// Runs a heap-held task once on the default main context.
gboolean run_task_once(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}
void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void queue_on_loop(std::function<void()> task) {
  // delete_task frees the heap copy when the source is removed, which follows its one run because
  // run_task_once returns G_SOURCE_REMOVE.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)),
                  delete_task);
}

bool on_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

GdkPixbuf* pixbuf_of(const ShellImage& image) {
  if (image.empty()) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // The rows are tightly packed, four 8-bit channels per pixel with alpha, so a 3-pixel-wide image
  // has 12-byte rows.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace sorv_lib::platform
