#include "mcp/register.h"

namespace sorv_lib {

Result<std::vector<McpRegistration>> register_mcp_client() {
  return fail(AppError::other("MCP client registration is not available in this build"));
}

}  // namespace sorv_lib
