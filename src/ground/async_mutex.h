// A mutex for coroutines on the runtime: waiting for it suspends the coroutine (no thread is
// blocked), and waiters get it strictly in arrival order. It may be held across a network
// call. Thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace sorv_lib {

class AsyncMutex {
 public:
  // Completes once the mutex is held by the caller; pair every lock with one unlock().
  asio::awaitable<void> lock() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
        },
        asio::use_awaitable);
  }

  // Hands the mutex to the longest waiter, or frees it.
  void unlock() {
    std::unique_ptr<WaiterBase> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume();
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

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

// Unlocks an AsyncMutex when the scope ends.
class AsyncUnlock {
 public:
  explicit AsyncUnlock(AsyncMutex& mutex) : mutex_(mutex) {}
  ~AsyncUnlock() { mutex_.unlock(); }
  AsyncUnlock(const AsyncUnlock&) = delete;
  AsyncUnlock& operator=(const AsyncUnlock&) = delete;

 private:
  AsyncMutex& mutex_;
};

}  // namespace sorv_lib
