/*
 * Checks the Linux system queries with DISPLAY pointed elsewhere: no last-input tick and no
 * package name, while tick_count still moves by under 1000 between two back-to-back calls. DISPLAY
 * is restored afterwards.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/system_queries.h"

using namespace sorv_lib;

TEST(SystemQueriesTest, WithoutADisplayTheLastInputIsUnknownAndNothingIsPackaged) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":65000", 1);
  auto system = platform::make_linux_system_queries();
  EXPECT_EQ(system->last_input_tick(), std::nullopt);
  EXPECT_EQ(system->package_full_name(), std::nullopt);
  auto first = system->tick_count();
  EXPECT_LT(system->tick_count() - first, 1000u);
  if (old)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}
