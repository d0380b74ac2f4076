/*
 * Makes the desktop platform: the Linux platform, with its system queries and audio capture set
 * here.
 */
#include "platform/platform.h"

namespace sorv_lib::platform {

Platform make_desktop_platform() {
  Platform p = make_linux_platform();
  p.system = make_linux_system_queries();
  p.audio = make_pulse_audio_capture();
  return p;
}

}  // namespace sorv_lib::platform
