#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "mcp/dates.h"

namespace mcp = sorv_lib::mcp;

namespace {

// Sets TZ for the test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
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

TEST(DatesTest, CalendarDatesUseTheLocalZone) {
  ScopedTz tz("Europe/Berlin");
  // CEST is UTC+2 in August.
  EXPECT_EQ(mcp::parse_date_arg("2026-08-01", "from_date", false).value(), 1785535200);
  EXPECT_EQ(mcp::parse_date_arg(" 2026-8-1 ", "to_date", true).value(), 1785621599);
  // 02:30 on the spring-forward day does not exist: the clock goes on at 03:00 CEST. On the
  // fall-back day it occurs twice: the CEST one.
  EXPECT_EQ(mcp::local_to_unix(2026, 3, 29, 2, 30, 0), 1774746000);
  EXPECT_EQ(mcp::local_to_unix(2026, 10, 25, 2, 30, 0), 1792888200);
  {
    // 2018-11-04 began at 01:00 in Sao Paulo: its midnight was skipped, the date is still a day.
    ScopedTz sao_paulo("America/Sao_Paulo");
    EXPECT_EQ(mcp::parse_date_arg("2018-11-04", "from_date", false).value(), 1541300400);
  }
  {
    // Proleptic Gregorian, as the RFC 3339 reader: no Julian dates before 1582.
    ScopedTz utc("UTC");
    EXPECT_EQ(mcp::parse_date_arg("1500-03-01", "from_date", false).value(), -14826672000);
  }
}

TEST(DatesTest, RefusalNamesTheArgumentAndQuotesTheTrimmedText) {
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
    auto r = mcp::parse_date_arg(c.text, c.name, false);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
}
