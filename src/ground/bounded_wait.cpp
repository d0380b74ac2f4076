/*
 * Provides the steady-clock BoundedWait, which hands the bound and the predicate to
 * condition_variable::wait_for. Spurious wakeups are re-checked, and the result is ready() at
 * return.
 */
#include "ground/bounded_wait.h"

namespace sorv_lib {

namespace {

class SteadyBoundedWait final : public BoundedWait {
 public:
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::chrono::milliseconds bound, const std::function<bool()>& ready) override {
    return cv.wait_for(lock, bound, ready);
  }
};

}  // namespace

std::shared_ptr<BoundedWait> steady_bounded_wait() {
  return std::make_shared<SteadyBoundedWait>();
}

}  // namespace sorv_lib
