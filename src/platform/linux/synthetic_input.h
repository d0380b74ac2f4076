// Marks the moments when this process itself sends synthesised input through XTest, so
// that an observer of the session's raw input can tell our own keys (typing, paste chords)
// from the keys of test tools or other programs that also use XTest. Any thread.
#pragma once

#include <chrono>

namespace sorv_lib::platform {

// While one lives, and for a short while after the last one ends (the server delivers our
// events a little later), synthetic_input_active() is true.
class SyntheticInputScope {
 public:
  SyntheticInputScope();
  ~SyntheticInputScope();
  SyntheticInputScope(const SyntheticInputScope&) = delete;
  SyntheticInputScope& operator=(const SyntheticInputScope&) = delete;
};

// True while our own synthesised input may still be arriving: a scope lives, or the last
// one ended less than `linger` ago.
bool synthetic_input_active(std::chrono::milliseconds linger = std::chrono::milliseconds(250));

}  // namespace sorv_lib::platform
