// The X session's idle time behind the last-input query.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system_queries.h"
#include "support/test_support.h"

using namespace sorv_lib;

// Two xdotool pointer moves register input, so the last-input tick is within 1000 ticks of now.
// After 1.2 s without input, the gap is at least 1000. On this platform there is no package full
// name.
TEST(SystemQueriesDesktopTest, LastInputFollowsThePointer) {
  SORV_REQUIRE_DESKTOP();
  auto system = platform::make_linux_system_queries();
  ASSERT_EQ(std::system("xdotool mousemove 10 10 && xdotool mousemove 20 20"), 0);
  auto last = system->last_input_tick();
  ASSERT_TRUE(last.has_value());
  EXPECT_LT(system->tick_count() - *last, 1000u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto later = system->last_input_tick();
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(system->tick_count() - *later, 1000u);
  EXPECT_FALSE(system->package_full_name().has_value());
}
