#include <gtest/gtest.h>

#include "platform/memory/fake_clock.h"

using namespace std::chrono;
using sorv_lib::platform::FakeClock;
using sorv_lib::platform::WallTime;

namespace {
WallTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}
}  // namespace

TEST(ClockTest, LocalDayStartAcrossZones) {
  struct Row {
    const char* zone;
    WallTime instant;
    WallTime day_start;
  };
  const Row rows[] = {
      {"UTC", utc(2024, 3, 10, 15), utc(2024, 3, 10)},
      {"Asia/Tokyo", utc(2024, 3, 10, 16), utc(2024, 3, 10, 15)},       // 01:00 on the 11th, UTC+9
      {"America/New_York", utc(2024, 3, 10, 3), utc(2024, 3, 9, 5)},    // 22:00 on the 9th, UTC-5
      {"America/New_York", utc(2024, 3, 10, 12), utc(2024, 3, 10, 5)},  // DST starts at 02:00
      // Midnight did not exist in Sao Paulo on 2018-11-04 (00:00 -> 01:00): the day starts at
      // 01:00.
      {"America/Sao_Paulo", utc(2018, 11, 4, 12), utc(2018, 11, 4, 3)},
      // There on 2019-02-17 00:00 the clocks went back to 23:00 on the 16th: the 16th began
      // at 00:00 -02 and its last hour came twice; the 17th began at 00:00 -03.
      {"America/Sao_Paulo", utc(2019, 2, 17, 2, 30), utc(2019, 2, 16, 2)},
      {"America/Sao_Paulo", utc(2019, 2, 17, 12), utc(2019, 2, 17, 3)},
      // Havana moves its clocks at midnight: 2024-03-10 00:00 -> 01:00.
      {"America/Havana", utc(2024, 3, 10, 5, 30), utc(2024, 3, 10, 5)},
      // Offsets that are not whole hours, and one with a half-hour daylight saving.
      {"Asia/Kathmandu", utc(2024, 6, 1, 0, 10), utc(2024, 5, 31, 18, 15)},
      {"Australia/Lord_Howe", utc(2024, 1, 15), utc(2024, 1, 14, 13)},
      {"Australia/Lord_Howe", utc(2024, 7, 15), utc(2024, 7, 14, 13, 30)},
      // The exact first instant is its own day start; one second before is the day before.
      {"Europe/Berlin", utc(2024, 7, 1, 22), utc(2024, 7, 1, 22)},
      {"Europe/Berlin", utc(2024, 7, 1, 22) - seconds(1), utc(2024, 6, 30, 22)},
      {"UTC", utc(1969, 12, 31, 23, 59), utc(1969, 12, 31)},
  };
  for (const auto& row : rows) {
    FakeClock clock(row.instant, row.zone);
    EXPECT_EQ(clock.local_day_start(row.instant), row.day_start) << row.zone;
    EXPECT_EQ(clock.local_day_number(row.day_start), clock.local_day_number(row.instant))
        << row.zone;
    EXPECT_LT(clock.local_day_number(row.day_start - seconds(1)),
              clock.local_day_number(row.instant));
  }
}

TEST(ClockTest, AdvanceMovesBothClocks) {
  FakeClock clock(utc(2025, 1, 1));
  auto mono = clock.now_monotonic();
  clock.advance(milliseconds(1500));
  EXPECT_EQ(clock.now_monotonic() - mono, milliseconds(1500));
  EXPECT_EQ(clock.now_unix_ms(),
            duration_cast<milliseconds>(utc(2025, 1, 1).time_since_epoch()).count() + 1500);
}
