/*
 * Checks the two date readers of the mcp layer: parse_rfc3339 turns an RFC 3339 instant with its
 * required offset into Unix seconds, and parse_date_arg accepts that or a bare calendar date, read
 * as the start or end of the day in the zone of the FakeClock it is given. ScopedTz changes the
 * host zone to show the host's TZ plays no part. Refusals come back as an error with a code and a
 * message naming the argument.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "mcp/dates.h"
#include "platform/memory/fake_clock.h"

namespace mcp = sorv_lib::mcp;
namespace platform = sorv_lib::platform;

namespace {

// Sets TZ for the test and puts the old value back.
class ScopedTz {
 public:
  // The old value is saved before overwriting; tzset makes the C library reread TZ.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the saved value back, or removes TZ if there was none, and rereads it.
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(DatesTest, ReadsRfc3339Instants) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  // A +02:00 offset gives 7200 seconds less than the same clock time in Z, and -05:30 gives 19800
  // more. The fraction .75 is dropped, a lowercase t or a space separates date and time, the
  // Unicode minus sign counts as a minus, and second 60 is read as 59.
  const Case cases[] = {
      {"2026-08-01T10:00:00Z", 1785578400},
      {"2026-08-01t10:00:00+02:00", 1785571200},
      {"2026-08-01 10:00:00.75-05:30", 1785598200},
      {"2026-08-01T10:00:00\u221205:30", 1785598200},
      {"2026-08-01T23:59:60Z", 1785628799},
      {"2026-08-01T10:00:00", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-08-01T24:00:00Z", std::nullopt},
      {"2026-08-01T10:00:00+24:00", std::nullopt},
      {"2026-08-01T10:00:00.Z", std::nullopt},
      {"08/01/2026", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::parse_rfc3339(c.text), c.unix) << c.text;
}

TEST(DatesTest, CalendarDatesUseTheClocksZone) {
  const platform::FakeClock berlin(platform::WallTime{}, "Europe/Berlin");
  struct Case {
    const char* text;
    bool end_of_day;
    int64_t unix;
  };
  // Local midnight at UTC+2 is 7200 seconds before UTC midnight, and the end of a day is the next
  // start minus one second: start plus 86399 on a 24-hour day. Surrounding spaces are trimmed and
  // single-digit month and day accepted.
  const Case cases[] = {
      {"2026-08-01", false, 1785535200},  // CEST is UTC+2 in August
      {" 2026-8-1 ", true, 1785621599},
      // The spring-forward day has 23 hours, the fall-back day 25.
      {"2026-03-29", false, 1774738800},
      {"2026-03-29", true, 1774821599},
      {"2026-10-25", false, 1792879200},
      {"2026-10-25", true, 1792969199},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::parse_date_arg(c.text, "from_date", c.end_of_day, berlin).value(), c.unix)
        << c.text << (c.end_of_day ? " (end)" : " (start)");
  }
  // 2018-11-04 began at 01:00 in Sao Paulo: its midnight was skipped, the date is still a day.
  const platform::FakeClock sao_paulo(platform::WallTime{}, "America/Sao_Paulo");
  EXPECT_EQ(mcp::parse_date_arg("2018-11-04", "from_date", false, sao_paulo).value(), 1541300400);
  // The end of the day before is exactly one second before this day's start, so consecutive ranges
  // leave no gap.
  EXPECT_EQ(mcp::parse_date_arg("2018-11-03", "to_date", true, sao_paulo).value(), 1541300399);
  // Proleptic Gregorian, as the RFC 3339 reader: no Julian dates before 1582.
  const platform::FakeClock utc(platform::WallTime{}, "UTC");
  EXPECT_EQ(mcp::parse_date_arg("1500-03-01", "from_date", false, utc).value(), -14826672000);
  // The latest date accepted ends here; a five-digit year is refused below.
  EXPECT_EQ(mcp::parse_date_arg("9999-12-31", "to_date", true, utc).value(), 253402300799);
}

TEST(DatesTest, TheHostZoneDoesNotMatterOnlyTheClocks) {
  ScopedTz host("America/New_York");
  const platform::FakeClock utc(platform::WallTime{}, "UTC");
  // Local midnight in the clock's UTC zone, unaffected by the host zone set just above.
  EXPECT_EQ(mcp::parse_date_arg("2026-08-01", "from_date", false, utc).value(), 1785542400);
}

TEST(DatesTest, RefusalNamesTheArgumentAndQuotesTheTrimmedText) {
  const platform::FakeClock utc;
  // Every refusal has the same code; the message quotes the text with surrounding spaces trimmed,
  // so an empty argument shows as empty quotes, and an instant without an offset is refused like
  // any other bad text.
  const struct {
    const char* text;
    const char* name;
    const char* message;
  } cases[] = {
      {"", "from_date",
       "from_date must be a date like 2026-08-01 or an RFC3339 timestamp; got \"\""},
      {"  08/01/2026 ", "to_date",
       "to_date must be a date like 2026-08-01 or an RFC3339 timestamp; got \"08/01/2026\""},
      {"2026-08-01T10:00:00", "from_date",
       "from_date must be a date like 2026-08-01 or an RFC3339 timestamp; got "
       "\"2026-08-01T10:00:00\""},
      {"12026-08-01", "from_date",
       "from_date must be a date like 2026-08-01 or an RFC3339 timestamp; got \"12026-08-01\""},
  };
  for (const auto& c : cases) {
    auto r = mcp::parse_date_arg(c.text, c.name, false, utc);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
}
