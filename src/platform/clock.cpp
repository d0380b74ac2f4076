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
  explicit SystemClock(std::string zone_name) : zone_name_(std::move(zone_name)) {}

  MonoTime now_monotonic() const override { return steady_clock::now(); }
  WallTime now_wall() const override { return system_clock::now(); }

  seconds utc_offset_at(WallTime instant) const override {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
    zone().getOffset(static_cast<UDate>(ms), false, raw, dst, status);
    if (U_FAILURE(status)) return seconds(0);
    return seconds((raw + dst) / 1000);
  }

  WallTime local_day_start(WallTime instant) const override {
    const auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
    UErrorCode status = U_ZERO_ERROR;
    std::lock_guard lock(calendar_mutex_);
    icu::GregorianCalendar& calendar = this->calendar();
    calendar.setTime(static_cast<UDate>(ms), status);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate start = calendar.getTime(status);
    if (U_FAILURE(status)) {  // only when ICU runs out of memory: midnight at today's offset
      return WallTime(sys_days(days(local_day_number(instant)))) - utc_offset_at(instant);
    }
    return WallTime(milliseconds(static_cast<long long>(start)));
  }

 private:
  // The zone and calendar are made on first use: loading ICU's zone and calendar data costs a
  // console mode's start more than its own work, and many runs never ask for local time.
  const icu::TimeZone& zone() const {
    std::call_once(zone_once_, [this] {
      if (zone_name_.empty()) {
        zone_.reset(icu::TimeZone::createDefault());
      } else {
        zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_name_)));
      }
    });
    return *zone_;
  }

  // Called with calendar_mutex_ held.
  icu::GregorianCalendar& calendar() const {
    if (!calendar_) {
      UErrorCode status = U_ZERO_ERROR;
      calendar_ = std::make_unique<icu::GregorianCalendar>(zone().clone(), status);
      // A midnight that the zone skips becomes the first instant after the jump; one that
      // occurs twice, the earlier of the two.
      calendar_->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
      calendar_->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    }
    return *calendar_;
  }

  const std::string zone_name_;
  mutable std::once_flag zone_once_;
  mutable std::unique_ptr<icu::TimeZone> zone_;
  // A calendar is not safe to share between threads; this one is used under the mutex.
  mutable std::mutex calendar_mutex_;
  mutable std::unique_ptr<icu::GregorianCalendar> calendar_;
};

}  // namespace

std::shared_ptr<Clock> make_system_clock(const std::string& time_zone) {
  return std::make_shared<SystemClock>(time_zone);
}

}  // namespace sorv_lib::platform
