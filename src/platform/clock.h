// Time as the core sees it: a monotonic clock, the wall clock and the local time zone.
// Injectable so tests can move time and pick a time zone. Safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace sorv_lib::platform {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic instant, for durations and deadlines.
  virtual MonoTime now_monotonic() const = 0;
  // Wall-clock instant (UTC).
  virtual WallTime now_wall() const = 0;
  // Offset of local time from UTC at the given instant.
  virtual std::chrono::seconds utc_offset_at(WallTime instant) const = 0;

  // The first instant of the local calendar day that contains `instant`. Where local
  // midnight does not exist (a daylight-saving jump at 00:00) this is the first instant
  // that does exist on that day; where it occurs twice, the first of the two.
  virtual WallTime local_day_start(WallTime instant) const = 0;

  // Milliseconds since the Unix epoch, wall clock.
  long long now_unix_ms() const;
  // The local calendar day number (days since 1970-01-01 in local time) of `instant`.
  long long local_day_number(WallTime instant) const;
};

// The real clocks with a time zone named as in the tz database ("Europe/Berlin");
// an empty name means the process's local zone ($TZ, else /etc/localtime).
std::shared_ptr<Clock> make_system_clock(const std::string& time_zone = "");

}  // namespace sorv_lib::platform
