#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include "ground/malloc_arenas.h"
#include "ground/runtime.h"

using namespace std::chrono_literals;

TEST(RuntimeTest, WaitingCoroutinesDoNotPinThePool) {
  // One worker thread: if a waiting task held it, the task that releases them could never run.
  sorv_lib::Runtime rt(1, 1);
  using Channel = asio::experimental::channel<void(std::error_code, int)>;
  Channel channel(rt.executor(), 0);
  std::atomic<int> woken{0};
  std::promise<void> all_done;
  constexpr int kWaiters = 50;
  for (int i = 0; i < kWaiters; ++i) {
    rt.co_spawn([&]() -> asio::awaitable<void> {
      co_await channel.async_receive(asio::use_awaitable);
      if (++woken == kWaiters) all_done.set_value();
    });
  }
  rt.co_spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWaiters; ++i)
      co_await channel.async_send(std::error_code{}, i, asio::use_awaitable);
  });
  ASSERT_EQ(all_done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(RuntimeTest, TimersAndBlockingPool) {
  sorv_lib::Runtime rt(2, 1);
  std::promise<std::chrono::steady_clock::time_point> fired;
  auto start = std::chrono::steady_clock::now();
  rt.after(30ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  std::promise<void> blocking_ran;
  rt.spawn_blocking([&] { blocking_ran.set_value(); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 30ms);
  EXPECT_EQ(blocking_ran.get_future().wait_for(5s), std::future_status::ready);
}

// A timed job that holds its worker must not hold back a later timer: the later one comes due
// on another worker while the first still runs.
TEST(RuntimeTest, ATimerFiresWhileAnEarlierTimersJobHoldsAWorker) {
  sorv_lib::Runtime rt(2, 1);
  std::promise<void> later_fired;
  auto later = later_fired.get_future().share();
  std::promise<bool> earlier_saw_it;
  rt.after(1ms, [&, later] {
    earlier_saw_it.set_value(later.wait_for(30s) == std::future_status::ready);
  });
  rt.co_spawn([&]() -> asio::awaitable<void> {
    co_await sorv_lib::pause_for(20ms);
    later_fired.set_value();
  });
  auto seen = earlier_saw_it.get_future();
  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// With one worker and a queue that never empties, a due timer still gets its turn.
TEST(RuntimeTest, ATimerFiresWhileTheQueueNeverEmpties) {
  sorv_lib::Runtime rt(1, 1);
  std::atomic<bool> fired{false};
  std::promise<void> done;
  rt.after(10ms, [&] { fired = true; });
  std::function<void()> again = [&] {
    if (fired) {
      done.set_value();
    } else {
      rt.spawn(again);
    }
  };
  rt.spawn(again);
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

// Shutdown ends what still waits (a timed job, a paused coroutine) and lets go of what each
// holds: nothing kept by them outlives the runtime.
TEST(RuntimeTest, ShutdownLetsGoOfEveryWaitingJob) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::promise<void> paused;
  sorv_lib::Runtime rt(2, 1);
  rt.after(1h, [held] {});
  rt.co_spawn([held, &paused]() -> asio::awaitable<void> {
    paused.set_value();
    co_await sorv_lib::pause_for(1h);
  });
  held.reset();
  paused.get_future().wait();
  rt.shutdown();
  EXPECT_TRUE(watch.expired());
}

namespace {
// The malloc arenas the process has now, as glibc reports them.
int malloc_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  int count = 0;
  for (auto at = xml.find("<heap nr="); at != std::string::npos;
       at = xml.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}
}  // namespace

// Every new thread that allocates gets an arena of its own unless the number is limited; the
// memory a thread frees stays in its arena, so a program of many threads grows with them.
TEST(RuntimeTest, ThreadsShareTheLimitedArenas) {
  sorv_lib::limit_malloc_arenas(2);
  const int before = malloc_arenas();
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([] {
      std::vector<char*> blocks;
      for (int j = 0; j < 64; ++j) blocks.push_back(new char[256]);
      for (char* b : blocks) delete[] b;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(malloc_arenas(), std::max(before, 2));
}
