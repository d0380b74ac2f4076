// The desktop application's entry.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_shell.h"

namespace sorv_lib {

// Starts the desktop application; never returns (the event loop ends the process).
[[noreturn]] void run();

// The shell's command handler: one page call from `window`, routed to the shell's own services
// or to the command dispatcher with the state the shell manages. The answer's JSON text goes
// back to the page as the command wrote it. Runs on the loop thread.
void route_page_command(platform::AppShell& shell, const std::string& window,
                        const std::string& name, const nlohmann::json& args,
                        platform::PageReply reply);

// The bar window as this program makes it; the desktop tests and benchmarks show the same one.
platform::WindowSpec bar_window_spec();

}  // namespace sorv_lib
