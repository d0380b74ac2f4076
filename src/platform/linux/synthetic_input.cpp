/*
 * Keeps process-wide state behind SyntheticInputScope without locks. Constructors and destructors
 * move a count of live scopes, and each destructor stamps its end time on the steady clock.
 * synthetic_input_active reads both values.
 */
#include "platform/linux/synthetic_input.h"

#include <atomic>

namespace sorv_lib::platform {

namespace {

std::atomic<int> g_scopes{0};
std::atomic<std::chrono::steady_clock::rep> g_last_end{0};

}  // namespace

SyntheticInputScope::SyntheticInputScope() {
  ++g_scopes;
}

SyntheticInputScope::~SyntheticInputScope() {
  // The end time is stored before the count drops, so a reader that sees zero scopes also sees
  // this end time.
  g_last_end = std::chrono::steady_clock::now().time_since_epoch().count();
  --g_scopes;
}

bool synthetic_input_active(std::chrono::milliseconds linger) {
  if (g_scopes.load() > 0) return true;
  const auto last_end = g_last_end.load();
  // Zero means no scope has ended yet, so there is nothing to linger after.
  if (last_end == 0) return false;
  const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                     std::chrono::steady_clock::duration(last_end);
  return since < linger;
}

}  // namespace sorv_lib::platform
