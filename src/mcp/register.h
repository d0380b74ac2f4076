// Registration of this program's MCP server in the desktop AI client's configuration file
// ("claude_desktop_config.json"), and the status of that registration. Used by the
// `register-mcp` command line and the page commands `register_mcp_client` and
// `mcp_client_status`. Each call reads the files afresh; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ground/error.h"

namespace sorv_lib {

// A folder where the client keeps its configuration, and the kind of install.
struct ClaudeConfigFolder {
  std::filesystem::path path;
  std::string kind;  // "standard" (the only kind on Linux) or "store"
};

// One configuration file that holds (or now holds) the server entry.
struct McpClientEntry {
  std::filesystem::path path;  // the configuration file
  std::string claude_install;  // the folder's kind
  std::string command;         // the command registered in that file
  bool already_registered = false;
};

// Where the client's configuration may live: $XDG_CONFIG_HOME/Claude, else ~/.config/Claude.
struct ClaudeConfigRoots {
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> home;
};
ClaudeConfigRoots claude_roots_from_env();

// The command to register: the full path of the running executable.
Result<std::string> mcp_server_command();
// The existing configuration folders (never created), in order.
std::vector<ClaudeConfigFolder> claude_config_dirs(const ClaudeConfigRoots& roots);

// Writes {"command": command, "args": ["mcp"]} under "mcpServers" → "sorvanel" in each
// folder's file. One entry per folder that now holds it; the last folder's failure when none
// does.
Result<std::vector<McpClientEntry>> register_mcp_client(
    const std::vector<ClaudeConfigFolder>& folders, const std::string& command);
// The same for this program and this user's folders.
Result<std::vector<McpClientEntry>> register_mcp_client();

// The entry found in one folder's file, or none when there is no usable entry.
std::optional<McpClientEntry> mcp_registration_status(const ClaudeConfigFolder& folder,
                                                      const std::string& expected_command);
nlohmann::ordered_json serialize_mcp_status(const std::vector<McpClientEntry>& entries);

// The page commands' bodies: the JSON answer, or (registration only) the error.
Result<nlohmann::ordered_json> register_mcp_client_command();
nlohmann::ordered_json mcp_client_status_command();

}  // namespace sorv_lib
