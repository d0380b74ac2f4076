// The process-wide start-up values and phase flags of the desktop application. Each value is
// written once by start-up (the flags only move forward) and read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sorv_lib {

// Taken as the very first step of start-up.
inline std::chrono::steady_clock::time_point BOOT_INSTANT = std::chrono::steady_clock::now();
// Set by the last step of the first-turn setup.
inline std::atomic<bool> RUNNING{false};
// Set when the application is asked to exit, or exits.
inline std::atomic<bool> SHUTDOWN{false};
// Size of "sorv.sqlite-wal" before the database opened; 0 when missing.
inline std::atomic<uint64_t> WAL_BYTES{0};
// Milliseconds from the state-initialisation instant until the shared state was assembled.
inline std::atomic<uint64_t> MS_STATE_INIT{0};
// Milliseconds from BOOT_INSTANT until the shared state was registered.
inline std::atomic<uint64_t> MS_TO_MANAGE{0};

// "shutdown", "running" or "startup". Lock-free: also read by the crash handlers.
inline const char* current_phase() {
  if (SHUTDOWN.load()) return "shutdown";
  if (RUNNING.load()) return "running";
  return "startup";
}

}  // namespace sorv_lib
