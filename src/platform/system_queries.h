// What the core asks the operating system about the running process and the user's input.
// Every call queries the system afresh; nothing is cached. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sorv_lib::platform {

class SystemQueries {
 public:
  virtual ~SystemQueries() = default;
  // The full name of the app package the process runs from; none when it is not packaged.
  virtual std::optional<std::string> package_full_name() = 0;
  // The millisecond tick (32-bit, wrapping) of the user's last keyboard or mouse input on
  // the clock of `tick_count`; none when the system cannot tell.
  virtual std::optional<std::uint32_t> last_input_tick() = 0;
  // The current millisecond tick (32-bit, wrapping).
  virtual std::uint32_t tick_count() = 0;
};

// The queries of this desktop: never packaged; the last input from the X session.
std::shared_ptr<SystemQueries> make_linux_system_queries();

}  // namespace sorv_lib::platform
