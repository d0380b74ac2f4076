// Time for coroutines that the test moves by hand: a wait suspends until advance() carries
// the ticker's time past its deadline, so a test steps through a periodic task without
// sleeping or racing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace sorv_test {

class ManualTicker {
 public:
  // Suspends the calling coroutine for `wait` of the ticker's time.
  asio::awaitable<void> wait(std::chrono::milliseconds wait) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, wait](auto handler) {
          std::lock_guard lock(mutex_);
          pending_.push_back(
              {now_ + wait, std::make_unique<Waiter<decltype(handler)>>(std::move(handler))});
          changed_.notify_all();
        },
        asio::use_awaitable);
  }

  // Moves the time on and resumes every wait that is due.
  void advance(std::chrono::milliseconds by) {
    std::deque<std::unique_ptr<WaiterBase>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->deadline <= now_) {
          due.push_back(std::move(it->waiter));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : due) w->resume();
  }

  // Destroys every pending wait without resuming it. The coroutines suspended in them unwind
  // through their executors: on a stopped runtime, stop it once more afterwards, which
  // destroys the unwinding it was handed (see TakeRig).
  void drop_waits() {
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(pending_);
    }
  }

  // Blocks until `n` waits are pending; false when that does not happen within `timeout`.
  bool wait_pending(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pending_.size() >= n; });
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    }
    Handler handler;
  };
  struct Pending {
    std::chrono::milliseconds deadline;
    std::unique_ptr<WaiterBase> waiter;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::deque<Pending> pending_;
};

}  // namespace sorv_test
