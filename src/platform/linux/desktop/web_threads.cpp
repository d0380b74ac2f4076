#include "platform/linux/desktop/web_threads.h"

#include <dlfcn.h>

#include <spdlog/spdlog.h>

namespace sorv_lib::platform {

bool keep_web_threads_ordinary() {
  // WebKitGTK has no public switch for it; JavaScriptCore's library exports the one WebKit's
  // own processes use (WTF::RealTimeThreads::singleton().setEnabled(bool)). Looked up rather
  // than linked, so a WebKit without it still starts, with its threads as it makes them.
  using Singleton = void* (*)();
  using SetEnabled = void (*)(void* self, bool enabled);
  auto singleton =
      reinterpret_cast<Singleton>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads9singletonEv"));
  auto set_enabled =
      reinterpret_cast<SetEnabled>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads10setEnabledEb"));
  if (!singleton || !set_enabled) {
    spdlog::debug("this WebKit cannot be asked to keep its threads out of realtime scheduling");
    return false;
  }
  set_enabled(singleton(), false);
  return true;
}

}  // namespace sorv_lib::platform
