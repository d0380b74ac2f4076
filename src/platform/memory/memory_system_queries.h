// System queries for tests: the package name and the input ticks are whatever the test sets.
#pragma once

#include <mutex>

#include "platform/system_queries.h"

namespace sorv_lib::platform {

// Each value is only what the last setter stored: before any setter runs, package_full_name and
// last_input_tick return none and tick_count returns 0.
class MemorySystemQueries final : public SystemQueries {
 public:
  std::optional<std::string> package_full_name() override {
    std::lock_guard lock(mutex_);
    return package_;
  }
  std::optional<std::uint32_t> last_input_tick() override {
    std::lock_guard lock(mutex_);
    return last_input_;
  }
  std::uint32_t tick_count() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void set_package(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    package_ = std::move(name);
  }
  // Both ticks are replaced under one lock, so a reader never pairs a new last-input tick with an
  // old current tick.
  void set_ticks(std::optional<std::uint32_t> last_input, std::uint32_t now) {
    std::lock_guard lock(mutex_);
    last_input_ = last_input;
    now_ = now;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> package_;
  std::optional<std::uint32_t> last_input_;
  std::uint32_t now_ = 0;
};

}  // namespace sorv_lib::platform
