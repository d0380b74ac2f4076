// Bounded waits whose bounds run out only when the test says so: a wait ends when its
// condition holds or when the test expires it, never because wall-clock time passed. Tests
// also wait, without polling, until the code under test has started a wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ground/bounded_wait.h"

namespace sorv_test {

class ManualWaits final : public sorv_lib::BoundedWait {
 public:
  // Locks are taken in one order only: the waiter's own mutex, then this object's.
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::chrono::milliseconds bound, const std::function<bool()>& ready) override {
    if (ready()) return true;
    auto pending = std::make_shared<Pending>(Pending{bound, lock.mutex(), &cv});
    {
      std::lock_guard own(mutex_);
      if (expire_at_once_) return false;
      pending_.push_back(pending);
      changed_.notify_all();
    }
    // `expired` is written under the waiter's mutex, so no wake-up is lost.
    cv.wait(lock, [&] { return ready() || pending->expired; });
    std::lock_guard own(mutex_);
    std::erase(pending_, pending);
    changed_.notify_all();
    return ready();
  }

  // Ends every wait in progress with this bound, as if the bound ran out; answers how many.
  std::size_t expire(std::chrono::milliseconds bound) {
    std::vector<std::shared_ptr<Pending>> ending;
    {
      std::lock_guard own(mutex_);
      for (auto& p : pending_) {
        if (p->bound == bound && !p->claimed) {
          p->claimed = true;
          ending.push_back(p);
        }
      }
    }
    for (auto& p : ending) {
      {
        std::lock_guard theirs(*p->mutex);
        p->expired = true;
      }
      p->cv->notify_all();
    }
    return ending.size();
  }

  // From now on a wait whose condition does not already hold ends at once, unanswered.
  void expire_at_once(bool on) {
    std::lock_guard own(mutex_);
    expire_at_once_ = on;
  }

  // Blocks until `count` waits with this bound are in progress and not expired (at most
  // `guard`, against a hang: not a timing assumption); answers whether they are.
  bool wait_for_waiters(std::chrono::milliseconds bound, std::size_t count = 1,
                        std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    std::unique_lock own(mutex_);
    return changed_.wait_for(own, guard, [&] {
      const auto waiting = std::count_if(pending_.begin(), pending_.end(), [&](const auto& p) {
        return p->bound == bound && !p->claimed;
      });
      return static_cast<std::size_t>(waiting) >= count;
    });
  }

 private:
  struct Pending {
    std::chrono::milliseconds bound;
    std::mutex* mutex;
    std::condition_variable* cv;
    bool claimed = false;  // under this object's mutex
    bool expired = false;  // under the waiter's mutex
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Pending>> pending_;
  bool expire_at_once_ = false;
};

}  // namespace sorv_test
