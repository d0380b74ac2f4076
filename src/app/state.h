// The shared application state: one instance per desktop process, created by start-up and
// reached by every command and background task through a shared pointer. It is the commands'
// context (commands/context.h: what page commands may use) plus what only app/ wires; lower
// folders never see it and are handed the pieces they need instead. Fields are only read and
// written through their own locks; locks are held around copies, never across a network call.
//
// The shell refers to the state weakly (it routes page commands to it); the state holds the
// shell, so the two do not keep each other alive.
#pragma once

#include <memory>

#include "commands/context.h"
#include "desktop/delivery.h"
#include "desktop/hotkey_handler.h"
#include "dictation/bar_hover.h"
#include "window/updater.h"

namespace sorv_lib {
class AppDeliveryHost;
}

namespace sorv_lib::state {

struct AppState : commands::CommandContext {
  // Text into the focused application (take and paste-last), and what it asks of the
  // application; made at start-up, null where a test has none.
  std::shared_ptr<desktop::Delivery> delivery;
  std::shared_ptr<AppDeliveryHost> delivery_host;
  // Turns hotkey events into takes; made at start-up with the take (dictation_wiring.h).
  std::shared_ptr<desktop::HotkeyHandler> hotkey_handler;
  // The hover hint of the bars (the bars themselves are the commands' `bar`).
  std::shared_ptr<dictation::PillHover> pill_hover;
  // The self-update service behind the main window's "plugin:updater|..." calls; null when the
  // shell has none (tests).
  std::shared_ptr<window::UpdateService> updater;
};

}  // namespace sorv_lib::state

namespace sorv_lib {
using state::AppState;
}
