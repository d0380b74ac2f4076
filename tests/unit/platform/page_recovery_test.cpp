/*
 * Tests PageRecovery::view_ended, which for each reported view end says whether it is the first
 * report of that end and whether to reload, give up or stay stopped. Reports a few milliseconds
 * after a first one belong to the same end; the third separate end within a minute gives up once,
 * and every later report is Stopped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/page_recovery.h"

using namespace std::chrono_literals;
using sorv_lib::platform::MonoTime;
using sorv_lib::platform::PageEnd;
using sorv_lib::platform::PageEndStep;
using sorv_lib::platform::PageRecovery;

namespace {

struct Report {
  std::chrono::milliseconds at;  // since the first report
  // False when the report joins an end already counted, as other views of the same process do.
  bool first_report;
  PageEndStep step;
};

struct Case {
  const char* name;
  std::vector<Report> reports;
};

TEST(PageRecoveryTest, OneDecisionPerEndAndAStopAfterThreeEndsInAMinute) {
  const auto R = PageEndStep::Reload;
  const auto G = PageEndStep::GiveUp;
  const auto S = PageEndStep::Stopped;
  // In the last case the end at 0ms has left the minute by 61s, so 30s, 61s and 80s are three ends
  // within a minute and 80s gives up.
  const Case cases[] = {
      {"three views of one process report one end: logged once, all reload",
       {{0ms, true, R}, {5ms, false, R}, {40ms, false, R}}},
      {"ends a minute apart never stop the reloading",
       {{0ms, true, R}, {60s, true, R}, {120s, true, R}, {180s, true, R}, {240s, true, R}}},
      {"the third end within a minute gives up once, its other views stay as they are",
       {{0ms, true, R}, {1ms, false, R}, {10s, true, R}, {20s, true, G}, {20001ms, false, S}}},
      {"after giving up, later ends are logged but nothing reloads",
       {{0ms, true, R}, {10s, true, R}, {20s, true, G}, {5min, true, S}, {5min + 1ms, false, S}}},
      {"an end that left the minute no longer counts",
       {{0ms, true, R}, {30s, true, R}, {61s, true, R}, {80s, true, G}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recovery per case, so ends of one case never count in another.
    PageRecovery recovery;
    const MonoTime start{};
    for (const auto& r : c.reports) {
      SCOPED_TRACE(r.at.count());
      const PageEnd end = recovery.view_ended(start + r.at);
      EXPECT_EQ(end.first_report, r.first_report);
      EXPECT_EQ(end.step, r.step);
    }
  }
}

}  // namespace
