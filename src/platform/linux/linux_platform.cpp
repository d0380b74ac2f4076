/*
 * Assembles the Linux Platform; its protector is built over the same credentials store the
 * platform holds.
 */
#include "platform/platform.h"

namespace sorv_lib::platform {

Platform make_linux_platform() {
  Platform p;
  p.clock = make_system_clock();
  p.files = make_local_file_system();
  p.credentials = make_secret_service_store();
  p.protector = make_keyring_protector(p.credentials);
  return p;
}

}  // namespace sorv_lib::platform
