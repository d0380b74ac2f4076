// The bodies of the MCP tools, registered by the tool table. Each gets the server state and
// its decoded arguments (see tools.h) and answers a text or an error.
#pragma once

#include "mcp/tools.h"

namespace sorv_lib::mcp {

// History reads.
RpcResult<std::string> search_dictations(McpHandler& h, const ojson& args);
RpcResult<std::string> get_dictation(McpHandler& h, const ojson& args);
RpcResult<std::string> list_recent_dictations(McpHandler& h, const ojson& args);
RpcResult<std::string> get_corrections(McpHandler& h, const ojson& args);

// Hiding and restoring one dictation.
RpcResult<std::string> delete_dictation(McpHandler& h, const ojson& args);
RpcResult<std::string> restore_dictation(McpHandler& h, const ojson& args);

// Statistics over a date window plus the lifetime totals.
RpcResult<std::string> get_dictation_stats(McpHandler& h, const ojson& args);

// Dictionary and snippet listings.
RpcResult<std::string> get_vocabulary(McpHandler& h, const ojson& args);
RpcResult<std::string> get_snippets(McpHandler& h, const ojson& args);

// The formatting settings, read from the settings file at every call.
RpcResult<std::string> get_formatting_settings(McpHandler& h, const ojson& args);

// Dictionary and snippet changes, each followed by a push to the account when it can be made.
RpcResult<std::string> add_vocabulary_terms(McpHandler& h, const ojson& args);
RpcResult<std::string> remove_vocabulary_term(McpHandler& h, const ojson& args);
RpcResult<std::string> add_snippet(McpHandler& h, const ojson& args);
RpcResult<std::string> remove_snippet(McpHandler& h, const ojson& args);

}  // namespace sorv_lib::mcp
