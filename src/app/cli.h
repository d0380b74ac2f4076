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

// Runs the mode for these arguments; returns the exit code of a console mode (the MCP and
// desktop modes end the process themselves).
int main_entry(const std::vector<std::string>& args);

}  // namespace sorv_lib
