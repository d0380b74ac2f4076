#include "app/loop_accessibility.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace sorv_lib {

namespace {

// Runs calls on the loop one at a time. A call that outlived its caller's wait still holds the
// loop; the next caller waits for it (within its own wait) rather than piling a second
// request behind it. The loop frees the slot and hands over the answer under one lock, so a
// caller that comes right after an answer always finds the slot free.
class LoopCalls {
 public:
  LoopCalls(LoopRunner run, std::chrono::milliseconds wait) : run_(std::move(run)), wait_(wait) {}

  template <typename T, typename F>
  std::optional<T> call(F f) {
    std::lock_guard serial(mutex_);
    {
      std::unique_lock lock(slot_->mutex);
      if (!slot_->freed.wait_for(lock, wait_, [&] { return !slot_->busy; })) return std::nullopt;
      slot_->busy = true;
    }
    auto answer = std::make_shared<std::optional<T>>();
    run_([slot = slot_, answer, f = std::move(f)]() mutable {
      T value = f();
      std::lock_guard lock(slot->mutex);
      *answer = std::move(value);
      slot->busy = false;
      slot->freed.notify_all();
    });
    std::unique_lock lock(slot_->mutex);
    if (!slot_->freed.wait_for(lock, wait_, [&] { return answer->has_value(); })) {
      return std::nullopt;
    }
    return std::move(**answer);
  }
  void release(std::shared_ptr<platform::FocusedElement> element) {
    run_([element = std::move(element)]() mutable { element.reset(); });
  }
  // Runs `f` on the loop without waiting for it.
  void post(std::function<void()> f) { run_(std::move(f)); }

 private:
  // The one request on the loop; shared with it, since an overrunning request outlives its
  // caller.
  struct Slot {
    std::mutex mutex;
    std::condition_variable freed;
    bool busy = false;
  };

  LoopRunner run_;
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

class LoopElement final : public platform::FocusedElement {
 public:
  LoopElement(std::shared_ptr<platform::FocusedElement> inner, std::shared_ptr<LoopCalls> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  ~LoopElement() override { calls_->release(std::move(inner_)); }

  std::string class_name() override {
    return calls_->call<std::string>([e = inner_] { return e->class_name(); }).value_or("");
  }
  std::string name() override {
    return calls_->call<std::string>([e = inner_] { return e->name(); }).value_or("");
  }
  std::optional<bool> is_password() override {
    return calls_->call<std::optional<bool>>([e = inner_] { return e->is_password(); })
        .value_or(std::nullopt);
  }
  std::optional<bool> pressed_by_keys() override {
    return calls_->call<std::optional<bool>>([e = inner_] { return e->pressed_by_keys(); })
        .value_or(std::nullopt);
  }
  std::optional<platform::TextBeforeCaret> text_before_caret(int max_chars) override {
    using R = std::optional<platform::TextBeforeCaret>;
    return calls_->call<R>([e = inner_, max_chars] { return e->text_before_caret(max_chars); })
        .value_or(std::nullopt);
  }
  std::optional<std::string> field_text(int max_chars) override {
    using R = std::optional<std::string>;
    return calls_->call<R>([e = inner_, max_chars] { return e->field_text(max_chars); })
        .value_or(std::nullopt);
  }
  // Compares what the elements were made with: no call to the loop.
  bool same_element(const platform::FocusedElement& other) const override {
    const auto* element = dynamic_cast<const LoopElement*>(&other);
    return element && inner_->same_element(*element->inner_);
  }

 private:
  std::shared_ptr<platform::FocusedElement> inner_;
  std::shared_ptr<LoopCalls> calls_;
};

class LoopAccessibility final : public platform::Accessibility {
 public:
  LoopAccessibility(std::shared_ptr<platform::Accessibility> inner,
                    std::shared_ptr<LoopCalls> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}

  std::unique_ptr<platform::FocusedElement> focused_element(int pid) override {
    using R = std::shared_ptr<platform::FocusedElement>;
    auto found =
        calls_->call<R>([inner = inner_, pid]() -> R { return R(inner->focused_element(pid)); });
    if (!found || !*found) return nullptr;
    return std::make_unique<LoopElement>(std::move(*found), calls_);
  }
  std::string active_window_name(int pid) override {
    return calls_
        ->call<std::string>([inner = inner_, pid] { return inner->active_window_name(pid); })
        .value_or("");
  }
  // A counter: read where it is, not on the loop.
  std::uint64_t focus_changes() override { return inner_->focus_changes(); }
  void follow_focus() override {
    calls_->post([inner = inner_] { inner->follow_focus(); });
  }

 private:
  std::shared_ptr<platform::Accessibility> inner_;
  std::shared_ptr<LoopCalls> calls_;
};

}  // namespace

std::shared_ptr<platform::Accessibility> accessibility_on_loop(
    std::shared_ptr<platform::Accessibility> inner, LoopRunner run_on_loop,
    std::chrono::milliseconds wait) {
  return std::make_shared<LoopAccessibility>(
      std::move(inner), std::make_shared<LoopCalls>(std::move(run_on_loop), wait));
}

}  // namespace sorv_lib
