// A wait with a bound, behind a small interface: the code that must not hang (a hook's
// installation report, the hotkey-apply lock) waits through it, and tests decide when a bound
// runs out instead of racing the steady clock (tests/support/manual_waits.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace sorv_lib {

class BoundedWait {
 public:
  virtual ~BoundedWait() = default;
  // With `lock` held: waits on `cv` until `ready()` or until `bound` has run out; answers
  // ready(). Whoever makes ready() true notifies `cv` under the lock's mutex.
  virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::chrono::milliseconds bound, const std::function<bool()>& ready) = 0;
};

// The real one: the bound is steady-clock time.
std::shared_ptr<BoundedWait> steady_bounded_wait();

}  // namespace sorv_lib
