// The desktop program: the `sorvanel` command hands its desktop mode over to this executable
// (exec, same process and arguments). Only this program links GTK, WebKitGTK, AppIndicator,
// X11 and PulseAudio.
#include "app/startup.h"

int main() {
  sorv_lib::run();
}
