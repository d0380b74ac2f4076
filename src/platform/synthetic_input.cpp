/*
 * Counts open synthetic-input scopes process-wide and keeps when the last one closed; input counts
 * as synthetic while one is open and for kSyntheticInputSettle after.
 */
#include "platform/synthetic_input.h"

#include <atomic>

namespace sorv_lib::platform {

namespace {

std::atomic<int> g_open_scopes{0};
// Steady-clock ticks of the moment the last scope ended; the minimum before any ended.
std::atomic<std::chrono::steady_clock::rep> g_last_end{
    std::chrono::steady_clock::time_point::min().time_since_epoch().count()};

}  // namespace

SyntheticInputScope::SyntheticInputScope() {
  g_open_scopes.fetch_add(1);
}

SyntheticInputScope::~SyntheticInputScope() {
  // The end is stored before the count drops, so a reader that sees no open scope also sees this
  // end.
  g_last_end.store(std::chrono::steady_clock::now().time_since_epoch().count());
  g_open_scopes.fetch_sub(1);
}

bool synthetic_input_active(std::chrono::steady_clock::time_point now) {
  if (g_open_scopes.load() > 0) return true;
  const std::chrono::steady_clock::time_point last_end{
      std::chrono::steady_clock::duration(g_last_end.load())};
  // Before any scope has ended, no settle period applies.
  if (last_end == std::chrono::steady_clock::time_point::min()) return false;
  return now - last_end <= kSyntheticInputSettle;
}

}  // namespace sorv_lib::platform
