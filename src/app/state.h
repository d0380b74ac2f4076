// The shared application state: one instance per desktop process, created by start-up and
// reached by every command and background task through a shared pointer. It is the commands'
// context (commands/context.h: what page commands may use) plus what only app/ wires; lower
// folders never see it and are handed the pieces they need instead. Fields are only read and
// written through their own locks; locks are held around copies, never across a network call.
//
// The shell refers to the state weakly (it routes page commands to it); the state holds the
// shell, so the two do not keep each other alive.
#pragma once

#include "commands/context.h"

namespace sorv_lib::state {

struct AppState : commands::CommandContext {};

}  // namespace sorv_lib::state

namespace sorv_lib {
using state::AppState;
}
