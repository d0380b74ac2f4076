// The command-line MCP server mode.
#pragma once

namespace sorv_lib {

// Serves one MCP client over standard input and output, then ends the process: exit code 0
// when the session ends normally, 1 after writing "sorvanel mcp: {}" on a fatal error.
[[noreturn]] void run_mcp_server();

}  // namespace sorv_lib
