// A value behind a reader-writer lock, read as a copy. Any thread may use it; the lock is held
// only around the copy or the caller's function, never across a wait of the caller's own.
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
