#include <fmt/format.h>

#include "mcp/tool_bodies.h"

namespace sorv_lib::mcp {

namespace {

RpcResult<std::string> needs_account_sync(const char* tool) {
  return rpc_fail(kInternalError,
                  fmt::format("{} is not available in this version of Sorvanel: dictionary and "
                              "snippet changes from MCP clients need the account sync, which is "
                              "not built in yet. Nothing was changed.",
                              tool));
}

}  // namespace

RpcResult<std::string> add_vocabulary_terms(McpHandler&, const ojson&) {
  return needs_account_sync("add_vocabulary_terms");
}
RpcResult<std::string> remove_vocabulary_term(McpHandler&, const ojson&) {
  return needs_account_sync("remove_vocabulary_term");
}
RpcResult<std::string> add_snippet(McpHandler&, const ojson&) {
  return needs_account_sync("add_snippet");
}
RpcResult<std::string> remove_snippet(McpHandler&, const ojson&) {
  return needs_account_sync("remove_snippet");
}

}  // namespace sorv_lib::mcp
