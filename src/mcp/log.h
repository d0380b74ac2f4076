// Logging of the MCP mode: plain lines on standard error (never standard output, which
// carries protocol messages only), filtered by the SORV_MCP_LOG directives.
#pragma once

#include <memory>
#include <optional>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace sorv_lib::mcp {

// Makes a standard-error logger named "sorv_lib::mcp" the process default, with the level
// from `filter` (absent or unparsable: "info").
void install_mcp_logging(const char* filter);

// The MCP mode's logger (the process default logger when none was installed).
std::shared_ptr<spdlog::logger> log();

}  // namespace sorv_lib::mcp
