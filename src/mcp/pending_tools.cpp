/*
 * Defines each of the ten MCP tool bodies to ignore its handler and arguments and fail with
 * JSON-RPC internal error -32603 and the message "not yet".
 */
#include "mcp/tool_bodies.h"

namespace sorv_lib::mcp {

namespace {
// The one shared failure, so every tool answers with the same code and text.
RpcResult<std::string> pending() {
  return rpc_fail(kInternalError, "not yet");
}
}  // namespace

RpcResult<std::string> search_dictations(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> get_dictation(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> list_recent_dictations(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> get_corrections(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> delete_dictation(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> restore_dictation(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> get_dictation_stats(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> get_vocabulary(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> get_snippets(McpHandler&, const ojson&) {
  return pending();
}
RpcResult<std::string> get_formatting_settings(McpHandler&, const ojson&) {
  return pending();
}

}  // namespace sorv_lib::mcp
