// Accessibility calls carried to an event-loop thread: a caller that comes right after a
// finished call is served, and one that comes while an overrunning call is still on the loop
// waits for it instead of getting "no answer" at once.
#include "app/loop_accessibility.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/memory/memory_desktop.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;

// A loop thread of its own that runs what it is given, in order.
class TestLoop {
 public:
  TestLoop() : thread_([this] { run(); }) {}
  ~TestLoop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  LoopRunner runner() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      ready_.notify_all();
    };
  }
  std::thread::native_handle_type handle() { return thread_.native_handle(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

class Field final : public platform::FocusedElement {
 public:
  std::string class_name() override { return "GtkTextView"; }
  std::string name() override { return ""; }
  std::optional<bool> is_password() override { return false; }
  std::optional<bool> pressed_by_keys() override { return false; }
  std::optional<platform::TextBeforeCaret> text_before_caret(int) override {
    return platform::TextBeforeCaret{4, "text"};
  }
  std::optional<std::string> field_text(int) override { return "the field's text"; }
};

// The first walk for the focused element is held until `release` is set.
class SlowFirstWalk final : public platform::Accessibility {
 public:
  std::unique_ptr<platform::FocusedElement> focused_element(int) override {
    if (walks_++ == 0) release.get_future().wait();
    return std::make_unique<Field>();
  }
  std::promise<void> release;

 private:
  std::atomic<int> walks_ = 0;
};

class Instant final : public platform::Accessibility {
 public:
  std::unique_ptr<platform::FocusedElement> focused_element(int) override {
    return std::make_unique<Field>();
  }
};

TEST(LoopAccessibility, CallsRightAfterOneAnotherAreAllAnswered) {
  TestLoop loop;
  // The caller and the loop on one processor: the woken caller often runs before the loop
  // thread has finished its task, which is where an answer could be taken for a busy loop.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  pthread_setaffinity_np(loop.handle(), sizeof one, &one);
  cpu_set_t before;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);

  auto access = accessibility_on_loop(std::make_shared<Instant>(), loop.runner(), 10s);
  int unanswered = 0;
  for (int i = 0; i < 2000; ++i) {
    auto element = access->focused_element(0);
    if (!element) {
      ++unanswered;
      continue;
    }
    if (element->is_password() != std::optional<bool>(false)) ++unanswered;
    if (element->field_text(100) != std::optional<std::string>("the field's text")) ++unanswered;
  }
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  EXPECT_EQ(unanswered, 0);
}

TEST(LoopAccessibility, ACallBehindAnOverrunningOneWaitsForIt) {
  TestLoop loop;
  auto inner = std::make_shared<SlowFirstWalk>();
  auto access = accessibility_on_loop(inner, loop.runner(), 500ms);
  // The first walk outlives its caller's wait: that caller has no answer.
  EXPECT_EQ(access->focused_element(0), nullptr);
  // The next caller comes while it is still on the loop, and the walk ends soon after.
  auto next = std::async(std::launch::async, [&] { return access->focused_element(0); });
  // A head start for the caller; were the walk released before it asks, it would be answered
  // anyway.
  std::this_thread::sleep_for(50ms);
  inner->release.set_value();
  auto element = next.get();
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->field_text(100), std::optional<std::string>("the field's text"));
}

// A take compares the element it found with the focused one and reads the focus count while
// the loop may be busy with pages: neither waits for the loop.
TEST(LoopAccessibility, ElementsCompareAndFocusChangesCountWithoutTheLoop) {
  TestLoop loop;
  auto inner = std::make_shared<platform::MemoryAccessibility>();
  inner->set_element(platform::MemoryElement{"field", ""});
  auto access = accessibility_on_loop(inner, loop.runner(), 2s);
  auto first = access->focused_element(0);
  auto again = access->focused_element(0);
  inner->set_element(platform::MemoryElement{"other", ""});
  auto other = access->focused_element(0);
  ASSERT_TRUE(first && again && other);

  std::promise<void> busy_done;
  loop.runner()([done = busy_done.get_future().share()] { done.wait(); });
  EXPECT_TRUE(first->same_element(*again));
  EXPECT_FALSE(first->same_element(*other));
  EXPECT_EQ(access->focus_changes(), 2u);
  busy_done.set_value();
}

}  // namespace
}  // namespace sorv_lib
