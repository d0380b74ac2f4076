// Process entry: picks the mode from the exact argument list and runs the console modes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "auth/keys.h"

namespace sorv_lib {

enum class LaunchMode { Mcp, RegisterMcp, SetKey, Desktop };

// Exact element count and exact, case-sensitive bytes; nothing is trimmed.
LaunchMode pick_mode(const std::vector<std::string>& args);

// `set-key PROVIDER KEY` (args as for pick_mode). Returns the exit code.
int run_set_key(const std::vector<std::string>& args, KeyStore& keys, std::ostream& out,
                std::ostream& err);
// `register-mcp`. Returns the exit code.
int run_register_mcp(std::ostream& out, std::ostream& err);

// The desktop mode: hands the process over to the desktop program beside this command (exec,
// same arguments), so that only the desktop mode loads the window system's libraries. Returns
// only when that fails, with exit code 1 and the reason on `err`.
int run_desktop_program(const std::vector<std::string>& args, std::ostream& err);

// Runs the mode for these arguments; returns the exit code of a console mode (the MCP mode
// ends the process itself, the desktop mode becomes the desktop program).
int main_entry(const std::vector<std::string>& args);

}  // namespace sorv_lib
