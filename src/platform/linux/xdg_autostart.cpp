// The launch-at-login entry as an XDG autostart desktop file.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/app_shell.h"
#include "platform/file_system.h"

namespace sorv_lib::platform {

namespace {

// Quotes a path for the Exec key: inside double quotes, the characters " ` $ \ are escaped
// with a backslash, and the desktop-file string escape doubles every backslash again.
std::string exec_quote(const std::string& path) {
  // There are two passes: shell-style escaping inside double quotes, then desktop-file escaping
  // that doubles each backslash. For /a$b the first pass gives "/a\$b" and the second gives
  // "/a\\$b".
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Strips spaces, tabs and carriage returns from both ends, so a key on a line ending in CRLF still
// matches.
std::string trim(std::string s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && is_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

class XdgAutostart final : public Autostart {
 public:
  // file_ is built from dir_ after dir_ has been moved in, which works because dir_ is declared
  // before file_.
  XdgAutostart(std::filesystem::path dir, std::string identifier, std::string app_name,
               std::function<std::optional<std::filesystem::path>()> exe)
      : dir_(std::move(dir)),
        file_(dir_ / (identifier + ".desktop")),
        app_name_(std::move(app_name)),
        exe_(std::move(exe)) {}

  Result<bool> is_enabled() override {
    std::error_code ec;
    // A missing file means the entry is disabled. Only a failure of the existence check itself is
    // an error.
    if (!std::filesystem::exists(file_, ec)) {
      if (ec) return fail(AppError::io(fmt::format("{}: {}", file_.string(), ec.message())));
      return false;
    }
    std::ifstream in(file_);
    if (!in) return fail(AppError::io(fmt::format("cannot read {}", file_.string())));
    // Only the keys of the [Desktop Entry] group count.
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        // Each group header resets the flag, so keys in any other group are skipped until [Desktop
        // Entry] appears again.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = trim(line.substr(0, eq));
      const std::string value = trim(line.substr(eq + 1));
      // Only these two values turn the entry off. An existing file with neither key, even an empty
      // one, reads as enabled.
      if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
      if (key == "Hidden" && value == "true") return false;
    }
    return true;
  }

  Result<void> enable() override {
    // Fails before touching the disk when the executable path is unknown, so no entry is written
    // without an Exec value.
    auto exe = exe_();
    if (!exe) return fail(AppError::io("the running executable is unknown"));
    auto files = make_local_file_system();
    // Creates the autostart folder first, and returns its error result unchanged if that fails.
    if (auto made = files->create_dirs(dir_); !made) return made;
    // The text sets X-GNOME-Autostart-enabled=true and has no Hidden key, so is_enabled reads it
    // as enabled.
    const std::string text = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        app_name_, exec_quote(exe->string()));
    return files->write_file_atomic(file_, text);
  }

  // Disabling deletes the file rather than writing a Hidden or enabled=false key.
  Result<void> disable() override { return make_local_file_system()->remove(file_); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::string app_name_;
  std::function<std::optional<std::filesystem::path>()> exe_;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(
    std::filesystem::path autostart_dir, std::string identifier, std::string app_name,
    std::function<std::optional<std::filesystem::path>()> exe) {
  return std::make_unique<XdgAutostart>(std::move(autostart_dir), std::move(identifier),
                                        std::move(app_name), std::move(exe));
}

// XDG_CONFIG_HOME counts only when it is an absolute path, so a relative value falls back to
// $HOME/.config. With neither variable usable there is no folder.
std::optional<std::filesystem::path> xdg_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

}  // namespace sorv_lib::platform
