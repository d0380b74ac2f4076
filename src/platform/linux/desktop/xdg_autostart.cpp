// The launch-at-login entry as an XDG autostart desktop file.
#include <glib.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/app_shell.h"
#include "platform/file_system.h"

namespace sorv_lib::platform {

namespace {

// Quotes a path for the Exec key: inside double quotes, the characters " ` $ \ are escaped
// with a backslash, and the desktop-file string escape doubles every backslash again.
std::string exec_quote(const std::string& path) {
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

// True unless the key is present in the entry group and reads as a boolean equal to `off`.
bool switch_is_on(GKeyFile* file, const char* key, bool off) {
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
  if (error) {
    g_error_free(error);  // absent or not a boolean: the desktop ignores it as well
    return true;
  }
  return static_cast<bool>(value) != off;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path dir, std::string identifier, std::string app_name,
               std::function<std::optional<std::filesystem::path>()> exe)
      : dir_(std::move(dir)),
        file_(dir_ / (identifier + ".desktop")),
        app_name_(std::move(app_name)),
        exe_(std::move(exe)) {}

  Result<bool> is_enabled() override {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
      if (ec) return fail(AppError::io(fmt::format("{}: {}", file_.string(), ec.message())));
      return false;
    }
    // The desktop session reads the entry with the same parser, so an entry it cannot
    // parse does not start the program either.
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> entry(g_key_file_new(), g_key_file_free);
    GError* error = nullptr;
    if (!g_key_file_load_from_file(entry.get(), file_.c_str(), G_KEY_FILE_NONE, &error)) {
      AppError failure = AppError::io(fmt::format("{}: {}", file_.string(), error->message));
      g_error_free(error);
      return fail(std::move(failure));
    }
    return switch_is_on(entry.get(), "X-GNOME-Autostart-enabled", false) &&
           switch_is_on(entry.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, true);
  }

  Result<void> enable() override {
    auto exe = exe_();
    if (!exe) return fail(AppError::io("the running executable is unknown"));
    auto files = make_local_file_system();
    if (auto made = files->create_dirs(dir_); !made) return made;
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

std::optional<std::filesystem::path> xdg_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

}  // namespace sorv_lib::platform
