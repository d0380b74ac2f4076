// Debug-level time stamps of the steps from the hotkey's release to the text's delivery, on the
// monotonic clock (steady_clock is CLOCK_MONOTONIC here), so that a run with SORV_LOG=debug
// can be laid beside stamps other processes took.
#pragma once

#include <chrono>

#include <spdlog/spdlog.h>

namespace sorv_lib {

inline void trace_step(const char* step) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  spdlog::debug("step {} at {}", step, ns);
}

}  // namespace sorv_lib
