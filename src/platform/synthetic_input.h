// Tells this program's own synthetic input (typed text, paste keys, any key or button it
// sends) from the user's and from other programs', where the platform cannot: on X11 every
// XTest event comes from the same device, whichever client sent it. Code that sends input
// holds a SyntheticInputScope while it does; the hooks count an event from the synthetic
// device as injected while a scope lives and for a short settle time after the last one ends
// (the server may deliver the last events a little later). Process-wide; thread-safe.
#pragma once

#include <chrono>

namespace sorv_lib::platform {

// How long after the last scope ended events still count as ours.
inline constexpr std::chrono::milliseconds kSyntheticInputSettle{250};

class SyntheticInputScope {
 public:
  SyntheticInputScope();
  ~SyntheticInputScope();
  SyntheticInputScope(const SyntheticInputScope&) = delete;
  SyntheticInputScope& operator=(const SyntheticInputScope&) = delete;
};

// True while a scope lives or within the settle time after the last one ended (steady clock).
bool synthetic_input_active(std::chrono::steady_clock::time_point now);

}  // namespace sorv_lib::platform
