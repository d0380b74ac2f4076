// Linux programs as the core's program tables know them. The tables name Windows
// executables ("chrome.exe"); this maps the common Linux browsers, terminals, editors, chat
// and mail clients onto those names, and says how each terminal pastes. Matched on the
// lower-cased executable name first, then on the window's class and instance names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_windows.h"

namespace sorv_lib::platform {

struct LinuxProgram {
  std::string known_as;                 // the name the tables know
  std::optional<PasteKeys> paste_keys;  // set for terminals
};

// `exe`, `wm_class` and `wm_instance` lower-cased. A program of no row is known by its
// executable name with ".exe" appended (an empty name stays empty).
LinuxProgram linux_program(std::string_view exe, std::string_view wm_class,
                           std::string_view wm_instance);

}  // namespace sorv_lib::platform
