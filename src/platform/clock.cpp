#include "platform/clock.h"

#include <memory>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace sorv_lib::platform {

using namespace std::chrono;

long long Clock::now_unix_ms() const {
  return duration_cast<milliseconds>(now_wall().time_since_epoch()).count();
}

long long Clock::local_day_number(WallTime instant) const {
  auto local = duration_cast<seconds>(instant.time_since_epoch()) + utc_offset_at(instant);
  return floor<days>(sys_seconds(local)).time_since_epoch().count();
}

WallTime Clock::local_day_start(WallTime instant) const {
  // The local day number never decreases across a day in practice, so the first instant
  // with the same day number is found by bisection over the two days before `instant`.
  const long long day = local_day_number(instant);
  auto hi = time_point_cast<seconds>(instant);
  auto lo = hi - hours(50);
  while (hi - lo > seconds(1)) {
    auto mid = lo + (hi - lo) / 2;
    if (local_day_number(mid) >= day) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return local_day_number(lo) >= day ? WallTime(lo) : WallTime(hi);
}

namespace {

class SystemClock final : public Clock {
 public:
  explicit SystemClock(const std::string& zone_name) {
    if (zone_name.empty()) {
      zone_.reset(icu::TimeZone::createDefault());
    } else {
      zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_name)));
    }
  }

  MonoTime now_monotonic() const override { return steady_clock::now(); }
  WallTime now_wall() const override { return system_clock::now(); }

  seconds utc_offset_at(WallTime instant) const override {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
    zone_->getOffset(static_cast<UDate>(ms), false, raw, dst, status);
    if (U_FAILURE(status)) return seconds(0);
    return seconds((raw + dst) / 1000);
  }

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

}  // namespace

std::shared_ptr<Clock> make_system_clock(const std::string& time_zone) {
  return std::make_shared<SystemClock>(time_zone);
}

}  // namespace sorv_lib::platform
