#include "mcp/register.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/json_text.h"
#include "ground/text.h"
#include "mcp/text_file.h"

namespace sorv_lib {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using mcp::os_error_text;

constexpr const char* kConfigName = "claude_desktop_config.json";
constexpr const char* kBackupName = "claude_desktop_config.json.sorvanel-bak";

// The JSON reader's message without the library's exception prefix.
std::string json_reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::atomic<unsigned> g_temp_counter{0};

// Replaces the file through a temporary file beside it and a rename, so a crash never leaves
// it torn. A symbolic link is followed and the file it names is replaced; an existing file
// keeps its permission bits. The errno of the failure, or 0.
int replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return ec.value();
    target = resolved;
  }
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  const fs::path temp =
      target.parent_path() / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(),
                                         g_temp_counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

ojson server_entry(const std::string& command) {
  ojson entry = ojson::object();
  entry["command"] = command;
  entry["args"] = ojson::array({"mcp"});
  return entry;
}

// Equal as JSON values whatever the order of object keys.
bool same_value(const ojson& a, const ojson& b) {
  return nlohmann::json::parse(json_text(a)) == nlohmann::json::parse(json_text(b));
}

Result<McpClientEntry> register_in_folder(const ClaudeConfigFolder& folder,
                                          const std::string& command) {
  const fs::path config = folder.path / kConfigName;
  const std::string shown = config.string();
  auto read = mcp::read_text_file(config);
  const bool found = read.error == 0;
  if (read.error && read.error != ENOENT) {
    return fail(
        AppError::other(fmt::format("could not read {}: {}", shown, os_error_text(read.error))));
  }
  ojson doc = ojson::object();
  if (found) {
    try {
      doc = ojson::parse(read.bytes);
    } catch (const ojson::exception& e) {
      return fail(AppError::other(fmt::format(
          "{} is not valid JSON ({}) — fix or move it, then try again. Nothing was changed.", shown,
          json_reader_message(e))));
    }
  }
  if (!doc.is_object()) {
    return fail(AppError::other(
        fmt::format("{} does not contain a JSON object — nothing was changed.", shown)));
  }
  if (!doc.contains("mcpServers")) doc["mcpServers"] = ojson::object();
  ojson& servers = doc["mcpServers"];
  if (!servers.is_object()) {
    return fail(AppError::other(
        fmt::format("\"mcpServers\" in {} is not an object — nothing was changed.", shown)));
  }
  const ojson entry = server_entry(command);
  auto present = servers.find("sorvanel");
  const bool already =
      present != servers.end() && present->is_object() && same_value(*present, entry);
  if (!already) {
    servers["sorvanel"] = entry;
    if (found) {
      std::error_code ec;
      fs::copy_file(config, folder.path / kBackupName, fs::copy_options::overwrite_existing, ec);
    }
    if (int err = replace_file(config, json_text(doc, 2))) {
      return fail(
          AppError::other(fmt::format("could not write {}: {}", shown, os_error_text(err))));
    }
  }
  auto back = mcp::read_text_file(config);
  if (back.error) {
    return fail(AppError::other(
        fmt::format("wrote {} but could not read it back: {}", shown, os_error_text(back.error))));
  }
  ojson reread;
  try {
    reread = ojson::parse(back.bytes);
  } catch (const ojson::exception& e) {
    return fail(AppError::other(fmt::format("wrote {} but it did not parse afterwards: {}", shown,
                                            json_reader_message(e))));
  }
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
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

ClaudeConfigRoots claude_roots_from_env() {
  return {absolute_env_path("XDG_CONFIG_HOME"), absolute_env_path("HOME")};
}

Result<std::string> mcp_server_command() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return fail(AppError::other(
        fmt::format("could not resolve this executable's path: {}", os_error_text(ec.value()))));
  }
  // The client's configuration is JSON, which cannot hold a path that is not UTF-8.
  if (std::string path = exe.string(); utf8_lossy(path) != path) {
    return fail(AppError::other(
        fmt::format("this executable's path is not valid UTF-8, so it cannot be registered: {}",
                    utf8_lossy(path))));
  }
  return exe.string();
}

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
    if (auto logger = spdlog::get("sorv_lib::mcp::register")) {
      logger->warn("mcp registration skipped {}: {}", folder.path.string(),
                   fmt_app_error(entry.error()));
    } else {
      spdlog::warn("mcp registration skipped {}: {}", folder.path.string(),
                   fmt_app_error(entry.error()));
    }
    last_failure = entry.error();
  }
  if (!entries.empty()) return entries;
  return fail(*last_failure);
}

Result<std::vector<McpClientEntry>> register_mcp_client() {
  auto command = mcp_server_command();
  if (!command) return fail(command.error());
  return register_mcp_client(claude_config_dirs(claude_roots_from_env()), *command);
}

std::optional<McpClientEntry> mcp_registration_status(const ClaudeConfigFolder& folder,
                                                      const std::string& expected_command) {
  const fs::path config = folder.path / kConfigName;
  auto read = mcp::read_text_file(config);
  if (read.error) return std::nullopt;
  auto doc = ojson::parse(read.bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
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
  if (!command) return ojson::array();
  std::vector<McpClientEntry> found;
  for (const auto& folder : claude_config_dirs(claude_roots_from_env())) {
    if (auto entry = mcp_registration_status(folder, *command)) found.push_back(std::move(*entry));
  }
  return serialize_mcp_status(found);
}

}  // namespace sorv_lib
