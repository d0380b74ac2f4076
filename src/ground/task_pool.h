// The runtime's worker threads: a queue of jobs and a set of timed jobs, run by a fixed number
// of threads, with an executor that asio's coroutines, channels and timers accept.
//
// Idle workers all wait in the kernel on one event set that holds a timer descriptor (armed
// for the earliest timed job) and a wake-up counter (rung when a job is queued). The kernel
// wakes exactly one waiter per event, so a timed job that comes due wakes one idle worker and
// that worker runs it; nothing is handed over to another thread. A busy worker also takes a
// due timed job before the next queued one, so timers fire while the queue is never empty.
//
// Order: queued jobs start in the order they were queued; timed jobs in the order of their
// times (the order they were set, for equal times), each as soon as a worker is free after
// its time. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

namespace sorv_lib {

class TaskPool : public asio::execution_context {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::move_only_function<void()>;
  class executor_type;

  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  executor_type get_executor() noexcept;

  // Runs `job` on a worker.
  void post(Job job);
  // Runs `job` on a worker once `at` has come.
  void post_at(Clock::time_point at, Job job);
  // Whether the calling thread is one of this pool's workers.
  bool running_in_this_thread() const noexcept;

  // Workers end after the job each is running; nothing queued starts any more.
  void stop();
  // Waits for every worker to end.
  void join();
  // After join: destroys the queued and timed jobs not run, and what asio objects made on the
  // pool (timers, channels) still hold, with the coroutine frames they own.
  void drop_pending();

 private:
  void work();
  bool ready_locked(Clock::time_point now) const;
  void arm_locked();
  void ring();

  struct TimedKey {
    Clock::time_point at;
    std::uint64_t order;
    auto operator<=>(const TimedKey&) const = default;
  };

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::map<TimedKey, Job> timed_;
  std::uint64_t next_order_ = 0;
  Clock::time_point armed_{};  // what the timer descriptor is set to; zero: disarmed
  std::size_t idle_ = 0;       // workers waiting on the event set or about to
  bool stopped_ = false;
  int events_ = -1;  // the event set idle workers wait on
  int timer_ = -1;   // armed for the earliest timed job
  int bell_ = -1;    // rung when a job is queued and a worker is idle
  int stop_ = -1;    // set once, by stop()
  std::vector<std::thread> threads_;
};

// Runs what it is given on the pool: at once when called on one of the pool's workers
// (blocking.possibly, the default, as asio's own pools do), queued otherwise; the
// blocking.never form (asio's post) always queues.
class TaskPool::executor_type {
 public:
  executor_type(TaskPool& pool, bool run_inline) noexcept : pool_(&pool), inline_(run_inline) {}

  TaskPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
    return asio::execution::mapping.thread;
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return inline_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                   : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept {
    return {*pool_, false};
  }
  executor_type require(asio::execution::blocking_t::possibly_t) const noexcept {
    return {*pool_, true};
  }

  template <typename F>
  void execute(F&& f) const {
    if (inline_ && pool_->running_in_this_thread()) {
      std::decay_t<F> run(std::forward<F>(f));
      run();
      return;
    }
    pool_->post(Job(std::forward<F>(f)));
  }

  TaskPool& context() const noexcept { return *pool_; }
  bool operator==(const executor_type&) const noexcept = default;

 private:
  TaskPool* pool_;
  bool inline_;
};

inline TaskPool::executor_type TaskPool::get_executor() noexcept {
  return {*this, true};
}

}  // namespace sorv_lib
