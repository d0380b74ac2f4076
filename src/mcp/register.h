// Registration of this program's MCP server in the desktop AI client's configuration.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/error.h"

namespace sorv_lib {

struct McpRegistration {
  std::filesystem::path config_path;  // the configuration file handled
  std::string command;                // the command registered for the server
  std::string install_kind;           // "store" or "standard"
  bool unchanged = false;             // the file already held the entry
};

Result<std::vector<McpRegistration>> register_mcp_client();

}  // namespace sorv_lib
