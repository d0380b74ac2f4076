/*
 * Tests RelayTiming, which formats the per-request client timing text and logs each relay round
 * trip. After a `record_relay_timing` call, the next `client_timing_text` starts with the previous
 * request's figures: round trip (`prt`), client+network share (`pcn`) and retry code (`pretry`).
 * The free helpers `duration_text` and `stage_timings` are checked in the form the log prints
 * them.
 */
#include "dictation/relay_timing.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;

TEST(RelayTiming, ClientTimingTextCarriesThePreviousRequestOnceThereIsOne) {
  RelayTiming timing;
  EXPECT_EQ(timing.client_timing_text(12, 3, true), "mic=12;ctx=3;warm=1");
  // Figures are capped at seven digits, so 12,000,000 prints as 9999999.
  EXPECT_EQ(timing.client_timing_text(12'000'000, 0, false), "mic=9999999;ctx=0;warm=0");

  struct Case {
    const char* what;
    std::chrono::nanoseconds round_trip;
    std::optional<ServerTimings> timings;
    RelayRetry retry;
    std::string text;  // of the next request
  };
  // pcn is the round trip minus the server's share. server_ms wins over total: 900 - 600 = 300.
  // Otherwise total plus auth is used: 900 - (450 + 50) = 400. Without total or server, pcn is
  // left out. A negative result clamps to 0. Retry codes read None=0, Refresh=1, Network=2,
  // ServerError=3.
  const std::vector<Case> cases = {
      {"server_ms wins", 900ms, ServerTimings{.total_ms = 100, .server_ms = 600},
       RelayRetry::Network, "prt=900;pcn=300;pretry=2;mic=1;ctx=2;warm=1"},
      {"total plus auth", 900ms, ServerTimings{.auth_ms = 50, .total_ms = 450}, RelayRetry::None,
       "prt=900;pcn=400;pretry=0;mic=1;ctx=2;warm=1"},
      {"no timings", 1500ms, std::nullopt, RelayRetry::ServerError,
       "prt=1500;pretry=3;mic=1;ctx=2;warm=1"},
      {"stages but neither total nor server", 700ms, ServerTimings{.stt_ms = 300},
       RelayRetry::Refresh, "prt=700;pretry=1;mic=1;ctx=2;warm=1"},
      {"server slower than the round trip", 200ms, ServerTimings{.server_ms = 5000},
       RelayRetry::None, "prt=200;pcn=0;pretry=0;mic=1;ctx=2;warm=1"},
      {"huge figures are capped", std::chrono::hours(5), ServerTimings{.server_ms = -100},
       RelayRetry::None, "prt=9999999;pcn=9999999;pretry=0;mic=1;ctx=2;warm=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case records into the same object, so each expectation shows that the latest record
    // replaces the earlier figures.
    timing.record_relay_timing(c.round_trip, c.timings, c.retry, 1, 2, true);
    EXPECT_EQ(timing.client_timing_text(1, 2, true), c.text);
  }
}

TEST(RelayTiming, RecordLogsTheRoundTripWithTheServersShare) {
  RelayTiming timing;
  sorv_test::LogCapture log;
  // 1,234,500 µs minus the server's 12 + 455 ms leaves 767.5 ms, which the log shows as 767ms.
  timing.record_relay_timing(1'234'500us, ServerTimings{.auth_ms = 12, .total_ms = 455},
                             RelayRetry::Network, 40, 7, false);
  // With no server timings the round-trip line has no server part. The latency line still follows
  // each record.
  timing.record_relay_timing(345'678'912ns, std::nullopt, RelayRetry::None, 5, 6, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info proxy round-trip took 1.2345s | server auth=12 total=455 | "
                             "client+network 767ms",
                             "info latency: mic lead 40ms | context read 7ms | warm 0 | retry 2",
                             "info proxy round-trip took 345.678912ms",
                             "info latency: mic lead 5ms | context read 6ms | warm 1 | retry 0"}));
}

TEST(RelayTiming, DurationsAndStagesReadAsTheLogShowsThem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Each duration takes the largest unit that fits, keeps every significant digit and drops
  // trailing zeros.
  for (auto c : {Case{0ns, "0ns"}, Case{999ns, "999ns"}, Case{1500ns, "1.5µs"}, Case{2ms, "2ms"},
                 Case{1'000'001ns, "1.000001ms"}, Case{1s, "1s"}, Case{1'500ms, "1.5s"},
                 Case{1'000'000'123ns, "1.000000123s"}}) {
    EXPECT_EQ(duration_text(c.d), c.text);
  }
  // An empty set of stages gives an empty string. Seven values fill the stages in this fixed
  // order.
  EXPECT_EQ(stage_timings({}), "");
  EXPECT_EQ(stage_timings({1, 2, 3, 4, 5, 6, 7}),
            "auth=1 userrow=2 prep=3 stt=4 cleanup=5 total=6 server=7");
}

}  // namespace
}  // namespace sorv_lib
