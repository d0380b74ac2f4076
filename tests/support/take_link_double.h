// A take link for tests: the test sets the take counter and the recording flag, and reads
// back the notices and follow-ups the code asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "dictation/take_link.h"

namespace sorv_test {

class RecordingTakeLink final : public sorv_lib::TakeLink {
 public:
  std::uint64_t current_take() const override { return counter.load(); }
  bool take_is_current(std::uint64_t take) const override {
    return counter.load() == take && recording.load();
  }
  void mark_notice_time() override { ++notices; }
  void schedule_follow_up(std::chrono::milliseconds delay) override {
    std::lock_guard lock(mutex_);
    follow_ups_.push_back(delay);
  }
  std::vector<std::chrono::milliseconds> follow_ups() const {
    std::lock_guard lock(mutex_);
    return follow_ups_;
  }

  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> recording{false};
  std::atomic<int> notices{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> follow_ups_;
};

}  // namespace sorv_test
