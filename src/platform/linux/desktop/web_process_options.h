// Options of the pages' web processes that WebKit reads only from the environment those
// processes start with.
#pragma once

namespace sorv_lib::platform {

// Puts them into this process's environment, which the web processes inherit; a value the
// user set already stays. Call it first thing in main, before any thread starts: the
// environment is not safe to change while other threads read it.
void set_web_process_options();

}  // namespace sorv_lib::platform
