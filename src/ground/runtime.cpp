#include "ground/runtime.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sorv_lib {

namespace {
std::size_t pick_workers(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Destroys what a stopped pool still holds: queued handlers and waits on its timers, with
// the coroutine frames they own. Without it those frames live as long as the pool, and a
// frame that holds the runtime (a task waiting on a timer) would keep it alive for ever.
// Asio offers this only to derived classes (the pool's own destructor does the same).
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
  auto timer = std::make_shared<asio::steady_timer>(pool_, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Runtime::shutdown() {
  pool_.stop();
  blocking_.stop();
  pool_.join();
  blocking_.join();
  PendingWork::drop(pool_);
  PendingWork::drop(blocking_);
}

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sorv_lib
