// Thread wake-ups per timer tick of the runtime (what a periodic timer costs an idle program):
// a coroutine on an idle 8-thread runtime pausing again and again, against the floor (one plain
// thread sleeping the same ticks) and a peer (the same coroutine on asio's own 8-thread pool
// with its steady_timer). Wake-ups are the voluntary context switches of every thread of the
// process; "ratio" is ours over the floor.
//
//   cmake --build --preset release --target runtime_bench && build/release/bench/runtime_bench
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "ground/runtime.h"

namespace {

using namespace std::chrono_literals;
constexpr int kTicks = 200;
constexpr auto kTick = 2ms;

// Voluntary context switches of every thread of this process so far.
long process_wakeups() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

template <typename Run>
double wakeups_per_tick(Run run) {
  const long before = process_wakeups();
  run();
  return static_cast<double>(process_wakeups() - before) / kTicks;
}

// The floor's thread ends before the count is read, so it counts its own.
double floor_per_tick() {
  long wakeups = 0;
  std::thread([&] {
    rusage start{};
    ::getrusage(RUSAGE_THREAD, &start);
    for (int i = 0; i < kTicks; ++i) std::this_thread::sleep_for(kTick);
    rusage end{};
    ::getrusage(RUSAGE_THREAD, &end);
    wakeups = end.ru_nvcsw - start.ru_nvcsw;
  }).join();
  return static_cast<double>(wakeups) / kTicks;
}

template <typename Executor, typename Pause>
void tick_on(Executor executor, Pause pause) {
  std::promise<void> done;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kTicks; ++i) co_await pause();
      },
      [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

void report(benchmark::State& state, double ours, double floor) {
  state.counters["wakeups_per_tick"] = ours;
  state.counters["floor"] = floor;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
}

void BM_RuntimeTimerTick(benchmark::State& state) {
  sorv_lib::Runtime runtime(8, 1);
  std::this_thread::sleep_for(50ms);  // every worker has reached its idle wait
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    floor = floor_per_tick();
    ours = wakeups_per_tick(
        [&] { tick_on(runtime.executor(), [] { return sorv_lib::pause_for(kTick); }); });
  }
  report(state, ours, floor);
}
BENCHMARK(BM_RuntimeTimerTick)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_AsioPoolTimerTick(benchmark::State& state) {
  asio::thread_pool pool(8);
  std::this_thread::sleep_for(50ms);
  double peer = 0;
  double floor = 0;
  for (auto _ : state) {
    floor = floor_per_tick();
    peer = wakeups_per_tick([&] {
      tick_on(pool.get_executor(), []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, kTick);
        co_await timer.async_wait(asio::use_awaitable);
      });
    });
  }
  report(state, peer, floor);
}
BENCHMARK(BM_AsioPoolTimerTick)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
