// A recording take for the hotkey tests: start and stop flip a recording flag as the real take
// does and are written down in call order; paste-last is counted from its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/hotkey_handler.h"

namespace sorv_test {

class RecordingTake final : public sorv_lib::desktop::TakeControl {
 public:
  sorv_lib::Result<void> start_dictation() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    recording_ = true;
    cv_.notify_all();
    return {};
  }
  sorv_lib::Result<void> stop_dictation() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    recording_ = false;
    cv_.notify_all();
    if (fail_stop_) return sorv_lib::fail(sorv_lib::AppError::audio("no recorder"));
    return {};
  }
  void paste_last() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("paste");
    cv_.notify_all();
  }
  void emit_error(const std::string& text) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(text);
  }

  bool recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
  }
  void set_recording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
  }
  void set_fail_stop(bool fail) {
    std::lock_guard lock(mutex_);
    fail_stop_ = fail;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Waits (at most `limit`, a guard against a hang, not a timing assumption) until `count`
  // calls were made; answers whether they were.
  bool wait_for_calls(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> errors_;
  bool recording_ = false;
  bool fail_stop_ = false;
};

}  // namespace sorv_test
