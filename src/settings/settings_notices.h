// What the user reads when the settings file fails them, in the six UI languages ("en", "es",
// "fr", "de", "pt", "ja"; any other code gives English): a change that could not be saved,
// and a settings file that could not be read at start-up. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/error.h"

namespace sorv_lib {

// A settings change whose file write failed (no space, no rights, another cause): the error
// the settings view shows, "settings_not_saved: ..." saying why and that the previous settings
// stay in force. Errors other than Io are returned as they are.
AppError settings_save_error(const AppError& error, std::string_view lang);

// The settings file could not be used, so the defaults are in use. `kept`: where the user's
// file was kept (none when that failed too). `home`: the user's home folder, written as "~".
std::string unusable_settings_notice(const std::optional<std::filesystem::path>& kept,
                                     const std::filesystem::path& home, std::string_view lang);

}  // namespace sorv_lib
