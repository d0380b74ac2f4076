// A user root store for tests: certificates set by the test, an optional open failure,
// and a count of how often it was read.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/user_root_store.h"

namespace sorv_lib::platform {

class MemoryUserRootStore final : public UserRootStore {
 public:
  explicit MemoryUserRootStore(std::vector<std::string> certificates = {})
      : certificates_(std::move(certificates)) {}

  std::string source_name() const override { return "memory root store"; }
  Result<std::vector<std::string>> read_certificates() override {
    reads_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (open_error_) return fail(AppError::other(*open_error_));
    return certificates_;
  }

  void set_open_error(std::string text) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(text);
  }
  int reads() const { return reads_.load(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> certificates_;
  std::optional<std::string> open_error_;
  std::atomic<int> reads_{0};
};

}  // namespace sorv_lib::platform
