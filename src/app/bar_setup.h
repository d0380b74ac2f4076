// The bar windows of the desktop program: start-up makes the bars and their hover hint over
// the shell and hands them what they need of the running application (settings, recording
// flag, UI language, telemetry, the topmost helper of text delivery); the first-turn setup
// shows the idle bar, starts the hover hint and the watchdog.
#pragma once

#include <memory>

#include "app/setup.h"
#include "app/state.h"
#include "platform/app_shell.h"

namespace sorv_lib {

// The bars of `state`, made from the declared bar window `spec`. They refer to the state
// weakly (the state holds them).
void make_desktop_bar(const std::shared_ptr<AppState>& state, platform::WindowSpec spec);

// Fills the setup's bar steps: show the bars, start the hover hint and spawn the watchdog on
// the runtime. Without bars both do nothing.
void connect_bar_setup(SetupServices& services);

}  // namespace sorv_lib
