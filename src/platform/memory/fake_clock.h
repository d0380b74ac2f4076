// A clock for tests: time moves only when the test says so; the time zone is settable.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace sorv_lib::platform {

class FakeClock final : public Clock {
 public:
  // Starts at the given wall time (UTC) in the named tz-database zone ("UTC" by default).
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                     const std::string& zone = "UTC")
      : wall_(wall), zone_(make_system_clock(zone)) {}

  MonoTime now_monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  WallTime now_wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::seconds utc_offset_at(WallTime instant) const override {
    std::lock_guard lock(mutex_);
    return zone_->utc_offset_at(instant);
  }
  WallTime local_day_start(WallTime instant) const override {
    std::lock_guard lock(mutex_);
    return zone_->local_day_start(instant);
  }

  // Moves both clocks forward.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    mono_ += by;
    wall_ += by;
  }
  // Sets the wall clock alone (the monotonic clock never goes back).
  void set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  void set_time_zone(const std::string& zone) {
    std::lock_guard lock(mutex_);
    zone_ = make_system_clock(zone);
  }

 private:
  mutable std::mutex mutex_;
  MonoTime mono_{std::chrono::seconds(1000)};
  WallTime wall_;
  std::shared_ptr<Clock> zone_;
};

}  // namespace sorv_lib::platform
