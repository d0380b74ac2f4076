// The smallest usable settings file, shared by the reader's and the loader's tests.
#pragma once

#include <string>
#include <string_view>

namespace sorv_test {

// The ten keys a settings file must hold, with their default values, plus `extra` members.
inline std::string required_only(std::string_view extra = "") {
  std::string text = R"({"hotkey": "Ctrl+Space", "hotkey_mode": "hold", "cancel_hotkey": "Escape",
    "polish_enabled": true, "language": "auto", "theme": "auto", "sorv_bar_visible": true,
    "sorv_bar_opacity": 0.93, "style": "casual", "mode": "refine")";
  text += extra;
  text += "}";
  return text;
}

}  // namespace sorv_test
