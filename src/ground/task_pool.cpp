#include "ground/task_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sorv_lib {

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const TaskPool* running_pool = nullptr;

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

void watch(int events, int fd, bool edge) {
  // Edge-triggered: one waiter is woken per event and the event is not reported again to the
  // others once taken. Level-triggered (the stop): reported to every waiter, now and later.
  epoll_event event{};
  event.events = EPOLLIN | (edge ? EPOLLET : 0u);
  event.data.fd = fd;
  if (::epoll_ctl(events, EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void drain(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t threads) {
  events_ = checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  // steady_clock is CLOCK_MONOTONIC, so the timer takes the jobs' times as they are.
  timer_ = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
  bell_ = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  stop_ = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  watch(events_, timer_, true);
  watch(events_, bell_, true);
  watch(events_, stop_, false);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  stop();
  join();
  drop_pending();
  // The services go before the members their pending work may still reach.
  destroy();
  ::close(stop_);
  ::close(bell_);
  ::close(timer_);
  ::close(events_);
}

void TaskPool::post(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0 && !stopped_) ring();
}

void TaskPool::post_at(Clock::time_point at, Job job) {
  std::lock_guard lock(mutex_);
  timed_.emplace(TimedKey{at, next_order_++}, std::move(job));
  arm_locked();
}

bool TaskPool::running_in_this_thread() const noexcept {
  return running_pool == this;
}

void TaskPool::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // Never drained: every waiting worker sees it, and so does any that comes to wait later.
  const std::uint64_t one = 1;
  while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TaskPool::join() {
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // A worker cannot wait for itself (the pool's last owner let go on it): it ends on its own.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void TaskPool::drop_pending() {
  // Destroying a job may queue another (a frame's destructor posting); drop until none is left.
  for (;;) {
    std::deque<Job> jobs;
    std::map<TimedKey, Job> timed;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      timed.swap(timed_);
    }
    if (jobs.empty() && timed.empty()) break;
  }
  shutdown();
}

bool TaskPool::ready_locked(Clock::time_point now) const {
  return !jobs_.empty() || (!timed_.empty() && timed_.begin()->first.at <= now);
}

void TaskPool::arm_locked() {
  const Clock::time_point next = timed_.empty() ? Clock::time_point{} : timed_.begin()->first.at;
  if (next == armed_) return;
  armed_ = next;
  itimerspec spec{};
  if (next != Clock::time_point{}) {
    const auto since = next.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // A zero time would disarm: the earliest time the clock can show is one nanosecond on.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void TaskPool::ring() {
  const std::uint64_t one = 1;
  while (::write(bell_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TaskPool::work() {
  running_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return;
    const Clock::time_point now = Clock::now();
    Job job;
    if (!timed_.empty() && timed_.begin()->first.at <= now) {
      job = std::move(timed_.extract(timed_.begin()).mapped());
      arm_locked();
    } else if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job) {
      // More is ready than this worker can take: another one starts on it.
      if (idle_ > 0 && ready_locked(now)) ring();
      lock.unlock();
      job();
      job = nullptr;  // destroyed before the lock is taken again: its destructor may post
      lock.lock();
      continue;
    }

    ++idle_;
    lock.unlock();
    epoll_event fired[3];
    const int count = ::epoll_wait(events_, fired, 3, -1);
    for (int i = 0; i < count; ++i) {
      if (fired[i].data.fd != stop_) drain(fired[i].data.fd);
    }
    if (count < 0 && errno != EINTR) std::abort();  // the event set is gone: nothing can wake us
    lock.lock();
    --idle_;
  }
}

}  // namespace sorv_lib
