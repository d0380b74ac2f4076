#include <cstdlib>
#include <optional>

#include "ground/build_config.h"
#include "platform/platform.h"

namespace sorv_lib::platform {

std::optional<std::filesystem::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / build::kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / build::kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace sorv_lib::platform
