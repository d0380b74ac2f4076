// What the relay exchange and the warm-up need of the take that runs them: the take counter
// and the two notice helpers. The take fills it in at start-up; tests use a recording double.
// Any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>

namespace sorv_lib {

class TakeLink {
 public:
  virtual ~TakeLink() = default;
  // The take counter's current value (0 before the first take).
  virtual std::uint64_t current_take() const = 0;
  // The counter still equals `take` and that take is still recording.
  virtual bool take_is_current(std::uint64_t take) const = 0;
  // Notes that a notice was just shown, so the bar keeps it up for a while.
  virtual void mark_notice_time() = 0;
  // Returns the bar to rest after `delay`, unless a newer take or follow-up comes first.
  virtual void schedule_follow_up(std::chrono::milliseconds delay) = 0;
};

}  // namespace sorv_lib
