// Keyboard and mouse hooks for tests. A hook's run() blocks on the thread that calls it, as
// the real one does; a test sends events to the running hook and gets the procedure's answer
// back, computed on the hook's own thread. Installation can be made to fail or to report
// only when the test lets it.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_hooks.h"

namespace sorv_lib::platform {

class MemoryInputHooks final : public InputHooks {
  struct Shared;

  // One hook of either kind: a queue of events served by run().
  template <typename Input, typename Proc>
  class Hook {
   public:
    explicit Hook(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void run(Proc proc, HookInstalled installed) {
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return !shared_->hold_reports || stopped_; });
      if (stopped_) return;  // removed before it was ever installed
      if (shared_->install_error) {
        const std::string error = *shared_->install_error;
        lock.unlock();
        installed(fail(AppError::other(error)));
        return;
      }
      ++live();
      running_ = true;  // events sent from the moment the report is out are taken
      lock.unlock();
      installed({});
      lock.lock();
      shared_->cv.notify_all();
      while (true) {
        shared_->cv.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) break;
        auto item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        item.answer.set_value(proc(item.input));
        lock.lock();
      }
      running_ = false;
      for (auto& item : queue_) item.answer.set_value(false);
      queue_.clear();
      --live();
      shared_->cv.notify_all();
    }

    void stop() {
      std::lock_guard lock(shared_->mutex);
      stopped_ = true;
      shared_->cv.notify_all();
    }

    // Under shared_->mutex: queues an event when the hook runs.
    std::optional<std::future<bool>> post(const Input& input) {
      if (!running_ || stopped_) return std::nullopt;
      Item item{input, {}};
      auto answer = item.answer.get_future();
      queue_.push_back(std::move(item));
      shared_->cv.notify_all();
      return answer;
    }

   private:
    struct Item {
      Input input;
      std::promise<bool> answer;
    };
    int& live() {
      if constexpr (std::is_same_v<Input, KeyInput>) return shared_->live_keyboard;
      return shared_->live_mouse;
    }

    std::shared_ptr<Shared> shared_;
    std::deque<Item> queue_;
    bool running_ = false;
    bool stopped_ = false;
  };

  using KeyHook = Hook<KeyInput, KeyProc>;
  using ButtonHook = Hook<ButtonInput, ButtonProc>;

  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> install_error;
    bool hold_reports = false;
    int live_keyboard = 0;
    int live_mouse = 0;
    int keyboard_made = 0;
    int mouse_made = 0;
    std::vector<std::weak_ptr<KeyHook>> keyboards;
    std::vector<std::weak_ptr<ButtonHook>> mice;
    std::vector<PointerButton> held_buttons;
  };

  class KeyboardFront final : public KeyboardHook {
   public:
    explicit KeyboardFront(std::shared_ptr<KeyHook> hook) : hook_(std::move(hook)) {}
    void run(KeyProc proc, HookInstalled installed) override {
      hook_->run(std::move(proc), std::move(installed));
    }
    void stop() override { hook_->stop(); }

   private:
    std::shared_ptr<KeyHook> hook_;
  };

  class MouseFront final : public MouseHook {
   public:
    MouseFront(std::shared_ptr<ButtonHook> hook, std::shared_ptr<Shared> shared)
        : hook_(std::move(hook)), shared_(std::move(shared)) {}
    void run(ButtonProc proc, HookInstalled installed) override {
      hook_->run(std::move(proc), std::move(installed));
    }
    void stop() override { hook_->stop(); }
    void hold_buttons(std::vector<PointerButton> buttons) override {
      std::lock_guard lock(shared_->mutex);
      shared_->held_buttons = std::move(buttons);
    }

   private:
    std::shared_ptr<ButtonHook> hook_;
    std::shared_ptr<Shared> shared_;
  };

 public:
  template <typename F>
  auto read(F f) const -> decltype(f(std::declval<const Shared&>())) {
    std::lock_guard lock(shared_->mutex);
    return f(*shared_);
  }

  std::unique_ptr<KeyboardHook> keyboard_hook() override {
    auto hook = std::make_shared<KeyHook>(shared_);
    std::lock_guard lock(shared_->mutex);
    ++shared_->keyboard_made;
    shared_->keyboards.push_back(hook);
    return std::make_unique<KeyboardFront>(hook);
  }
  std::unique_ptr<MouseHook> mouse_hook() override {
    auto hook = std::make_shared<ButtonHook>(shared_);
    std::lock_guard lock(shared_->mutex);
    ++shared_->mouse_made;
    shared_->mice.push_back(hook);
    return std::make_unique<MouseFront>(hook, shared_);
  }

  // Hooks made from now on fail to install with this text (none: they install).
  void set_install_error(std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->install_error = std::move(error);
  }
  // While held, hooks wait before they report their installation.
  void hold_install_reports(bool hold) {
    std::lock_guard lock(shared_->mutex);
    shared_->hold_reports = hold;
    shared_->cv.notify_all();
  }

  // Sends an event to every running hook of its kind and answers whether one swallowed it;
  // none when no hook runs.
  std::optional<bool> send(const KeyInput& input) { return send_to(shared_->keyboards, input); }
  std::optional<bool> send(const ButtonInput& input) { return send_to(shared_->mice, input); }

  int live_keyboard_hooks() const {
    return read([](const Shared& s) { return s.live_keyboard; });
  }
  int live_mouse_hooks() const {
    return read([](const Shared& s) { return s.live_mouse; });
  }
  int keyboard_hooks_made() const {
    return read([](const Shared& s) { return s.keyboard_made; });
  }
  int mouse_hooks_made() const {
    return read([](const Shared& s) { return s.mouse_made; });
  }
  std::vector<PointerButton> held_buttons() const {
    return read([](const Shared& s) { return s.held_buttons; });
  }

 private:
  template <typename H, typename Input>
  std::optional<bool> send_to(std::vector<std::weak_ptr<H>>& hooks, const Input& input) {
    std::vector<std::future<bool>> answers;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& weak : hooks) {
        if (auto hook = weak.lock()) {
          if (auto answer = hook->post(input)) answers.push_back(std::move(*answer));
        }
      }
    }
    if (answers.empty()) return std::nullopt;
    bool swallowed = false;
    for (auto& answer : answers) swallowed = answer.get() || swallowed;
    return swallowed;
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace sorv_lib::platform
