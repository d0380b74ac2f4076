// The asynchronous runtime: a thread pool for tasks and timers, and a separate blocking
// pool for work that waits on something other than the runtime (file or device I/O,
// blocking library calls). A task that waits for another task suspends as a coroutine
// (asio::awaitable) rather than pinning a pool thread. A timer that comes due wakes one idle
// pool thread, which runs what waited on it (see TaskPool). Thread-safe.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "ground/task_pool.h"

namespace sorv_lib {

class Runtime {
 public:
  // Zero workers picks the number of processors (at least two).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_workers = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Runs `task` on a pool thread.
  template <typename F>
  void spawn(F&& task) {
    pool_.post(std::forward<F>(task));
  }
  // Runs `task` on the blocking pool.
  template <typename F>
  void spawn_blocking(F&& task) {
    asio::post(blocking_, std::forward<F>(task));
  }
  // Starts a coroutine on the pool. An exception escaping it is a bug: it is rethrown on the
  // pool thread, which ends the process through the crash handler.
  template <typename Awaitable>
  void co_spawn(Awaitable&& coroutine) {
    asio::co_spawn(pool_.get_executor(), std::forward<Awaitable>(coroutine),
                   [](std::exception_ptr e, auto&&...) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  // Runs `task` on a pool thread after `delay`.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Stops accepting work and joins every thread. Called by the destructor.
  void shutdown();

 private:
  TaskPool pool_;
  asio::thread_pool blocking_;
};

// Suspends the calling coroutine for `wait`: on the runtime's pool, one of its timed jobs
// resumes it; on any other executor, a timer of that executor.
asio::awaitable<void> pause_for(std::chrono::milliseconds wait);

}  // namespace sorv_lib
