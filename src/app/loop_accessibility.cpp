#include "app/loop_accessibility.h"

#include <atomic>
#include <future>
#include <mutex>

namespace sorv_lib {

namespace {

// Runs calls on the loop one at a time.
class LoopCalls {
 public:
  LoopCalls(LoopRunner run, std::chrono::milliseconds wait) : run_(std::move(run)), wait_(wait) {}

  template <typename T, typename F>
  std::optional<T> call(F f) {
    std::lock_guard serial(mutex_);
    // A request that outlived its wait is still on the loop: no second one behind it.
    bool idle = false;
    if (!busy_->compare_exchange_strong(idle, true)) return std::nullopt;
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    run_([done, f = std::move(f), busy = busy_]() mutable {
      done->set_value(f());
      busy->store(false);
    });
    if (answer.wait_for(wait_) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
  void release(std::shared_ptr<platform::FocusedElement> element) {
    run_([element = std::move(element)]() mutable { element.reset(); });
  }

 private:
  LoopRunner run_;
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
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
