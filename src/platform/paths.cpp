/*
 * Finds the running executable through the Linux /proc link, then derives the command and desktop
 * program paths from its folder and the data folder from the environment.
 */
#include <cstdlib>
#include <optional>

#include "ground/build_config.h"
#include "platform/platform.h"

namespace sorv_lib::platform {

namespace {
std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}
}  // namespace

std::optional<std::filesystem::path> command_path() {
  auto exe = running_executable();
  // When the desktop program is running, the command is taken to lie in the same folder; any other
  // executable is itself the command.
  if (exe && exe->filename() == build::kDesktopProgramName) {
    return exe->parent_path() / build::kCommandName;
  }
  return exe;
}

std::optional<std::filesystem::path> desktop_program_path() {
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path() / build::kDesktopProgramName;
}

std::optional<std::filesystem::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and HOME is used instead.
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / build::kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / build::kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace sorv_lib::platform
