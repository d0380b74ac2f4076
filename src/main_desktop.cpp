// The desktop program: the `sorvanel` command hands its desktop mode over to this executable
// (exec, same process and arguments). Only this program links GTK, WebKitGTK, AppIndicator,
// X11 and PulseAudio. The program also starts itself with "--keep-selections" when it exits
// holding clipboard content that no clipboard manager took: that small process serves it
// until another program takes it.
#include <string_view>

#include "app/startup.h"
#include "ground/malloc_arenas.h"
#include "platform/clipboard_host.h"
#include "platform/linux/desktop/web_process_options.h"

int main(int argc, char** argv) {
  sorv_lib::limit_malloc_arenas(2);
  sorv_lib::pin_malloc_mmap_threshold(128 * 1024);
  sorv_lib::platform::set_web_process_options();
  sorv_lib::platform::keep_software_gl_out_of_this_process();
  if (argc == 2 && std::string_view(argv[1]) == "--keep-selections") {
    return sorv_lib::platform::run_selection_keeper(0);
  }
  sorv_lib::run();
}
