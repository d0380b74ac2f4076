// The application handle of the desktop shell as the core uses it: sending events to the
// pages. Any thread may emit; the shell marshals the delivery onto its own loop. Payload
// objects reach the page with their members in the order they were written.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace sorv_lib::platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every window.
  virtual void emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // Sends an event to the window with this label; nothing when it does not exist.
  virtual void emit_to(const std::string& window, const std::string& event,
                       const nlohmann::ordered_json& payload) = 0;
};

}  // namespace sorv_lib::platform
