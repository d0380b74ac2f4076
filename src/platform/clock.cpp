#include "platform/clock.h"

#include <memory>
#include <mutex>

#include <unicode/gregocal.h>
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

namespace {

class SystemClock final : public Clock {
 public:
  explicit SystemClock(const std::string& zone_name) {
    if (zone_name.empty()) {
      zone_.reset(icu::TimeZone::createDefault());
    } else {
      zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_name)));
    }
    UErrorCode status = U_ZERO_ERROR;
    calendar_ = std::make_unique<icu::GregorianCalendar>(zone_->clone(), status);
    // A midnight that the zone skips becomes the first instant after the jump; one that
    // occurs twice, the earlier of the two.
    calendar_->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar_->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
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

  WallTime local_day_start(WallTime instant) const override {
    const auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
    UErrorCode status = U_ZERO_ERROR;
    std::lock_guard lock(calendar_mutex_);
    calendar_->setTime(static_cast<UDate>(ms), status);
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    const UDate start = calendar_->getTime(status);
    if (U_FAILURE(status)) {  // only when ICU runs out of memory: midnight at today's offset
      return WallTime(sys_days(days(local_day_number(instant)))) - utc_offset_at(instant);
    }
    return WallTime(milliseconds(static_cast<long long>(start)));
  }

 private:
  std::unique_ptr<icu::TimeZone> zone_;
  // A calendar is not safe to share between threads; this one is used under the mutex.
  mutable std::mutex calendar_mutex_;
  std::unique_ptr<icu::GregorianCalendar> calendar_;
};

}  // namespace

std::shared_ptr<Clock> make_system_clock(const std::string& time_zone) {
  return std::make_shared<SystemClock>(time_zone);
}

}  // namespace sorv_lib::platform
