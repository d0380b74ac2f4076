// What the shell's GTK modules share: work handed to the main thread's loop (every GTK and
// WebKit call runs there; a caller on another thread that waits for an answer waits only a
// bounded time), and the shell's images as pixbufs.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/app_shell.h"

namespace sorv_lib::platform {

// Work handed to the main thread's loop (the default main context, which only the main
// thread runs).
void queue_on_loop(std::function<void()> task);

// The process's main thread: the one thread that initialises GTK and runs its loop.
bool on_main_thread();

// Runs `f` on the loop and waits for its result, but waits for the loop to take the work only
// up to `wait`: when the loop has not started, has ended or is stuck, the work is dropped
// (it will not run later) and the answer is none. Once taken, the work runs to its end.
template <typename T, typename F>
std::optional<T> run_on_loop_and_wait(F& f, std::chrono::milliseconds wait) {
  enum class Stage { Queued, Running, Done, Dropped };
  struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    Stage stage = Stage::Queued;
    std::optional<T> result;
  };
  auto call = std::make_shared<Call>();
  // `f` lives on the caller's stack: it is only touched while the caller still waits.
  queue_on_loop([call, &f] {
    {
      std::lock_guard lock(call->mutex);
      if (call->stage == Stage::Dropped) return;
      call->stage = Stage::Running;
    }
    std::optional<T> result(f());
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(result);
      call->stage = Stage::Done;
    }
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mutex);
  if (!call->cv.wait_for(lock, wait, [&] { return call->stage != Stage::Queued; })) {
    call->stage = Stage::Dropped;
    return std::nullopt;
  }
  call->cv.wait(lock, [&] { return call->stage == Stage::Done; });
  return std::move(call->result);
}

// A new pixbuf of the image (the caller unrefs it); null for an empty image.
GdkPixbuf* pixbuf_of(const ShellImage& image);

}  // namespace sorv_lib::platform
