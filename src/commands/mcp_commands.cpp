// The MCP client registration commands: write this program into the desktop AI client's
// configuration, and report whether it is there.
#include "commands/bodies.h"
#include "mcp/register.h"

namespace sorv_lib::commands {

CommandAnswer command_register_mcp_client(const CommandCall&) {
  return answer_result(register_mcp_client_command(), [](const auto& value) { return value; });
}

CommandAnswer command_mcp_client_status(const CommandCall&) {
  return answer_value(mcp_client_status_command());
}

}  // namespace sorv_lib::commands
