// The dictation of the desktop process put together: text delivery, the take, the hotkey
// handler and the live hotkeys, each handed what it needs of the others and of the shared
// state. Start-up calls wire_dictation once, before the loop runs; the first-turn setup then
// makes the hotkeys live.
#pragma once

#include <memory>

#include "app/state.h"
#include "platform/app_shell.h"

namespace sorv_lib {

// Builds delivery, the take, the handler and the hotkeys over the real desktop services and
// stores them in the state. Hotkeys stay off (null) when the display offers no shortcuts.
void wire_dictation(const std::shared_ptr<AppState>& state,
                    const std::shared_ptr<platform::AppShell>& shell);

}  // namespace sorv_lib
