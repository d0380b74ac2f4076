// The hotkeys of the desktop program: start-up makes the hotkey service over X11 and hands the
// handler what it needs of the running application (the take, the settings, the recording
// flag, the runtime, telemetry, the UI language); the first-turn setup applies them.
#pragma once

#include <memory>

#include "app/setup.h"
#include "app/state.h"
#include "desktop/hotkeys.h"
#include "ground/error.h"

namespace sorv_lib {

// The hotkey service on this X display for `state`; an error without a display. The service
// refers to the state weakly (the state holds the service).
Result<std::shared_ptr<desktop::Hotkeys>> make_desktop_hotkeys(
    const std::shared_ptr<AppState>& state);

// Fills the setup's hotkey steps: apply the state's hotkeys, and the same under the
// hotkey-apply lock. Without a hotkey service both fail with the reason.
void connect_hotkey_setup(SetupServices& services);

}  // namespace sorv_lib
