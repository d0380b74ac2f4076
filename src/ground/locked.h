// A value behind its own reader-writer lock, read as a copy and written whole. The shared
// application state keeps its fields in these; a lower folder that is handed one field works
// on it without knowing the state around it. Any thread.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace sorv_lib {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` with the value under the write lock and returns its result.
  template <typename F>
  auto with(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace sorv_lib
