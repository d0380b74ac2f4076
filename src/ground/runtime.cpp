#include "ground/runtime.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sorv_lib {

namespace {
std::size_t pick_workers(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Destroys what a stopped blocking pool still holds: queued handlers, with the coroutine frames
// they own. Without it those frames live as long as the pool, and a frame that holds the
// runtime would keep it alive for ever. Asio offers this only to derived classes (the pool's
// own destructor does the same).
struct PendingWork : asio::thread_pool {
  static void drop(asio::thread_pool& pool) {
    void (asio::execution_context::*shutdown_services)() = &PendingWork::shutdown;
    (pool.*shutdown_services)();
  }
};
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    : pool_(pick_workers(workers)), blocking_(std::max<std::size_t>(1, blocking_workers)) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  pool_.post_at(TaskPool::Clock::now() + delay, std::move(task));
}

void Runtime::shutdown() {
  pool_.stop();
  blocking_.stop();
  pool_.join();
  blocking_.join();
  pool_.drop_pending();
  PendingWork::drop(blocking_);
}

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* on_pool = executor.target<TaskPool::executor_type>()) {
    TaskPool& pool = on_pool->context();
    const auto at = TaskPool::Clock::now() + wait;
    // The timed job runs on a worker of the same pool, so it resumes the coroutine there.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool, at](auto handler) {
          pool.post_at(at, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        },
        asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sorv_lib
