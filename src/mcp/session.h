// One MCP session over a line channel: the `initialize` handshake with protocol-version
// negotiation, `ping` at any time, the pre-initialize `_meta` rule, then `tools/list` and
// `tools/call` until the peer closes its side. Runs on one thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "mcp/jsonrpc.h"
#include "mcp/tools.h"

namespace sorv_lib::mcp {

// The server's own protocol revision and the revisions it accepts from a client.
inline constexpr const char* kServerProtocolVersion = "2025-11-25";
inline constexpr const char* kKnownProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25", "2026-07-28"};

// The client's version when known, else the server's own (with a logged warning).
std::string negotiate_protocol_version(const ojson& requested);

// The `initialize` result for the handler and the negotiated version.
ojson server_info(const McpHandler& handler, const std::string& protocol_version);

// Serves one client. Nothing when the session ended normally (the input closed), else the
// fatal message ("MCP handshake failed: {}"). `after_initialize`, when set, runs once right
// after the `initialize` answer is written: work the first answer must not wait for.
std::optional<std::string> serve_mcp_session(McpHandler& handler, std::istream& in,
                                             std::ostream& out,
                                             std::function<void()> after_initialize = {});

}  // namespace sorv_lib::mcp
