// The quick mode's event: every window learns the new mode through "sorv:quick-mode".
#pragma once

#include "settings/settings.h"
#include "platform/app_handle.h"

namespace sorv_lib::commands {

// Sends "sorv:quick-mode" with the mode's name as a JSON string to every window.
void emit_quick_mode(platform::AppHandle& app, QuickMode mode);

}  // namespace sorv_lib::commands
