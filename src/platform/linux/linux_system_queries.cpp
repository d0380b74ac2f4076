#include <time.h>

#include "platform/system_queries.h"

namespace sorv_lib::platform {

namespace {

class LinuxSystemQueries final : public SystemQueries {
 public:
  // Programs on this desktop are never installed from an app package.
  std::optional<std::string> package_full_name() override { return std::nullopt; }
  // The idle time of the X session is not queried yet.
  std::optional<std::uint32_t> last_input_tick() override { return std::nullopt; }
  std::uint32_t tick_count() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
              static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
    return static_cast<std::uint32_t>(ms);
  }
};

}  // namespace

std::shared_ptr<SystemQueries> make_linux_system_queries() {
  return std::make_shared<LinuxSystemQueries>();
}

}  // namespace sorv_lib::platform
