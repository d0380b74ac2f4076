// The desktop application's entry.
#pragma once

namespace sorv_lib {

// Starts the desktop application; never returns (the event loop ends the process).
[[noreturn]] void run();

}  // namespace sorv_lib
