#include "commands/quick_mode.h"

#include <string>

namespace sorv_lib::commands {

void emit_quick_mode(platform::AppHandle& app, QuickMode mode) {
  app.emit_all("sorv:quick-mode", std::string(serialize_quick_mode(mode)));
}

}  // namespace sorv_lib::commands
