/*
 * Adds or refreshes a "sorvanel" entry under "mcpServers" in the desktop client's JSON
 * configuration, and reports whether such an entry is present. mcp_server_command resolves the
 * command, and claude_config_dirs picks the folder from XDG_CONFIG_HOME or HOME. For each folder,
 * register_in_folder reads, parses, edits and atomically writes the file, then reads it back to
 * confirm that the command is there. register_mcp_client keeps each folder's success and logs each
 * failure, and fails only when no folder succeeded. The status path reads the same keys without
 * writing, and serialize_mcp_status turns either list into the JSON array the page commands answer
 * with.
 */
#include "mcp/register.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/json_text.h"
#include "ground/text.h"
#include "ground/untrusted_json.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace sorv_lib {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using platform::os_error_text;

// The backup sits beside the configuration in the same folder and is written from the bytes read
// just before a change.
constexpr const char* kConfigName = "claude_desktop_config.json";
constexpr const char* kBackupName = "claude_desktop_config.json.sorvanel-bak";

// The entry's only argument is "mcp"; same_value compares a file's entry against this exact shape.
ojson server_entry(const std::string& command) {
  ojson entry = ojson::object();
  entry["command"] = command;
  entry["args"] = ojson::array({"mcp"});
  return entry;
}

// Equal as JSON values whatever the order of object keys.
bool same_value(const ojson& a, const ojson& b) {
  // Parsing back into the unordered nlohmann::json drops ordered_json's insertion order, so
  // {"args": …, "command": …} equals the entry built here.
  return nlohmann::json::parse(json_text(a)) == nlohmann::json::parse(json_text(b));
}

// Returns already_registered true when an identical entry was present, and then the file is not
// rewritten.
Result<McpClientEntry> register_in_folder(const ClaudeConfigFolder& folder,
                                          const std::string& command) {
  const fs::path config = folder.path / kConfigName;
  const std::string shown = config.string();
  auto files = platform::make_local_file_system();
  auto read = platform::read_regular_file(config);
  const bool found = read.ok();
  // A missing file (ENOENT) is not an error: registration starts from an empty object. Any other
  // read error stops before anything is written.
  if (!found && read.error != ENOENT) {
    return fail(AppError::other(fmt::format("could not read {}: {}", shown, read.error_text())));
  }
  ojson doc = ojson::object();
  if (found) {
    auto parsed = parse_untrusted_ordered_json(read.bytes);
    if (!parsed) {
      return fail(AppError::other(fmt::format(
          "{} is not valid JSON ({}) — fix or move it, then try again. Nothing was changed.", shown,
          parsed.error().text())));
    }
    doc = std::move(*parsed);
  }
  // A file holding, for example, an array or null is refused rather than replaced, so its content
  // is never thrown away.
  if (!doc.is_object()) {
    return fail(AppError::other(
        fmt::format("{} does not contain a JSON object — nothing was changed.", shown)));
  }
  // The key is added only in memory; nothing reaches disk if the next check fails.
  if (!doc.contains("mcpServers")) doc["mcpServers"] = ojson::object();
  ojson& servers = doc["mcpServers"];
  if (!servers.is_object()) {
    return fail(AppError::other(
        fmt::format("\"mcpServers\" in {} is not an object — nothing was changed.", shown)));
  }
  const ojson entry = server_entry(command);
  auto present = servers.find("sorvanel");
  // Only full equality counts. For example, {"command": cmd, "args": ["mcp"], "env": {}} differs
  // from the built entry and is rewritten.
  const bool already =
      present != servers.end() && present->is_object() && same_value(*present, entry);
  if (!already) {
    // Replaces the whole entry, dropping any other keys it had; other servers and top-level keys
    // keep their order because ojson keeps insertion order.
    servers["sorvanel"] = entry;
    // The file as it was; a failed copy is no reason to stop.
    if (found) (void)files->write_file_atomic(folder.path / kBackupName, read.bytes);
    // The client's file keeps the mode its owner gave it; a link is written through.
    if (auto written =
            files->write_file_atomic(config, json_text(doc, 2), platform::FileMode::KeepExisting);
        !written) {
      return fail(
          AppError::other(fmt::format("could not write {}: {}", shown, written.error().text())));
    }
  }
  // The read-back also runs when nothing was written, so an already-registered result likewise
  // confirms the file parses and holds the command. Only "command" is checked, not "args".
  auto back = platform::read_regular_file(config);
  if (!back.ok()) {
    return fail(AppError::other(
        fmt::format("wrote {} but could not read it back: {}", shown, back.error_text())));
  }
  auto reread_parsed = parse_untrusted_ordered_json(back.bytes);
  if (!reread_parsed) {
    return fail(AppError::other(fmt::format("wrote {} but it did not parse afterwards: {}", shown,
                                            reread_parsed.error().text())));
  }
  const ojson& reread = *reread_parsed;
  const ojson* written = nullptr;
  if (reread.is_object()) {
    auto s = reread.find("mcpServers");
    if (s != reread.end() && s->is_object()) {
      auto e = s->find("sorvanel");
      if (e != s->end() && e->is_object()) {
        auto c = e->find("command");
        if (c != e->end() && c->is_string()) written = &*c;
      }
    }
  }
  if (!written || written->get<std::string>() != command) {
    return fail(AppError::other(
        fmt::format("{} did not contain the expected command after writing", shown)));
  }
  return McpClientEntry{config, folder.kind, command, already};
}

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  // Only absolute values count. An unset, empty or relative value such as "config" gives nullopt,
  // so it is ignored.
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

ClaudeConfigRoots claude_roots_from_env() {
  return {absolute_env_path("XDG_CONFIG_HOME"), absolute_env_path("HOME")};
}

Result<std::string> mcp_server_command() {
  std::error_code ec;
  // Reads the Linux /proc link of the running process. A read error stops here, even when
  // platform::command_path would supply a path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return fail(AppError::other(
        fmt::format("could not resolve this executable's path: {}", os_error_text(ec.value()))));
  }
  // The desktop program registers the command it was handed over from.
  if (auto command = platform::command_path()) exe = *command;
  // The client's configuration is JSON, which cannot hold a path that is not UTF-8.
  if (std::string path = exe.string(); utf8_lossy(path) != path) {
    return fail(AppError::other(
        fmt::format("this executable's path is not valid UTF-8, so it cannot be registered: {}",
                    utf8_lossy(path))));
  }
  return exe.string();
}

// An absolute XDG_CONFIG_HOME wins even when its Claude folder is missing, and HOME is then not
// tried. The result therefore holds at most one folder, of kind "standard". A failing directory
// check counts as absent.
std::vector<ClaudeConfigFolder> claude_config_dirs(const ClaudeConfigRoots& roots) {
  std::optional<fs::path> folder;
  if (roots.xdg_config_home) {
    folder = *roots.xdg_config_home / "Claude";
  } else if (roots.home) {
    folder = *roots.home / ".config" / "Claude";
  }
  std::vector<ClaudeConfigFolder> out;
  std::error_code ec;
  if (folder && fs::is_directory(*folder, ec)) out.push_back({*folder, "standard"});
  return out;
}

Result<std::vector<McpClientEntry>> register_mcp_client(
    const std::vector<ClaudeConfigFolder>& folders, const std::string& command) {
  // An empty list means that claude_config_dirs found no existing folder.
  if (folders.empty()) {
    return fail(AppError::other(
        "Claude Desktop does not appear to be installed for this Linux user. Install it, open it "
        "once, then try again."));
  }
  std::vector<McpClientEntry> entries;
  std::optional<AppError> last_failure;
  for (const auto& folder : folders) {
    auto entry = register_in_folder(folder, command);
    if (entry) {
      entries.push_back(std::move(*entry));
      continue;
    }
    // Uses the named logger when one is registered, else spdlog's default logger.
    if (auto logger = spdlog::get("sorv_lib::mcp::register")) {
      logger->warn("mcp registration skipped {}: {}", folder.path.string(),
                   fmt_app_error(entry.error()));
    } else {
      spdlog::warn("mcp registration skipped {}: {}", folder.path.string(),
                   fmt_app_error(entry.error()));
    }
    last_failure = entry.error();
  }
  // One success hides the other folders' failures, which are only logged. last_failure is always
  // set here, because each folder either added an entry or set it.
  if (!entries.empty()) return entries;
  return fail(*last_failure);
}

Result<std::vector<McpClientEntry>> register_mcp_client() {
  auto command = mcp_server_command();
  if (!command) return fail(command.error());
  return register_mcp_client(claude_config_dirs(claude_roots_from_env()), *command);
}

// Any string command yields an entry, even a different one; already_registered then tells whether
// it matches expected_command. Read and parse failures give nullopt, just like an absent entry.
std::optional<McpClientEntry> mcp_registration_status(const ClaudeConfigFolder& folder,
                                                      const std::string& expected_command) {
  const fs::path config = folder.path / kConfigName;
  auto read = platform::read_regular_file(config);
  if (!read.ok()) return std::nullopt;
  auto parsed = parse_untrusted_ordered_json(read.bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const ojson& doc = *parsed;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find("sorvanel");
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  const std::string text = command->get<std::string>();
  return McpClientEntry{config, folder.kind, text, text == expected_command};
}

ojson serialize_mcp_status(const std::vector<McpClientEntry>& entries) {
  ojson out = ojson::array();
  for (const auto& e : entries) {
    ojson item = ojson::object();
    item["path"] = e.path.string();
    // Holds the folder's kind, such as "standard".
    item["claude_install"] = e.claude_install;
    item["command"] = e.command;
    item["already_registered"] = e.already_registered;
    out.push_back(std::move(item));
  }
  return out;
}

Result<ojson> register_mcp_client_command() {
  auto entries = register_mcp_client();
  if (!entries) {
    spdlog::warn("mcp registration failed: {}", fmt_app_error(entries.error()));
    return fail(entries.error());
  }
  spdlog::info("mcp registered with {} Claude config(s)", entries->size());
  return serialize_mcp_status(*entries);
}

ojson mcp_client_status_command() {
  auto command = mcp_server_command();
  // A command that cannot be resolved gives an empty array, the same answer as when no entry is
  // found.
  if (!command) return ojson::array();
  std::vector<McpClientEntry> found;
  for (const auto& folder : claude_config_dirs(claude_roots_from_env())) {
    if (auto entry = mcp_registration_status(folder, *command)) found.push_back(std::move(*entry));
  }
  return serialize_mcp_status(found);
}

}  // namespace sorv_lib
