// A global-shortcut facility for tests: records what was bound, refuses combinations that
// "another program" holds, and lets a test press and release bound combinations (handlers
// run on the calling thread).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"

namespace sorv_lib::platform {

class MemoryGlobalShortcuts final : public GlobalShortcuts {
 public:
  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    std::lock_guard lock(mutex_);
    const std::string text = shortcut_text(shortcut);
    calls_.push_back("register " + text);
    if (find(shortcut) != bound_.end()) {
      return fail(AppError::other(fmt::format("{} is already registered", text)));
    }
    if (std::find(taken_.begin(), taken_.end(), shortcut) != taken_.end()) {
      return fail(
          AppError::other(fmt::format("{} is already registered by another program", text)));
    }
    bound_.push_back({shortcut, std::make_shared<ShortcutHandler>(std::move(handler))});
    return {};
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    const std::string text = shortcut_text(shortcut);
    calls_.push_back("unregister " + text);
    if (fail_unregister_) return fail(AppError::other("unregister refused"));
    auto it = find(shortcut);
    if (it == bound_.end()) return fail(AppError::other(fmt::format("{} is not registered", text)));
    bound_.erase(it);
    return {};
  }

  // Another program holds the combination from now on.
  void take(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    taken_.push_back(shortcut);
  }
  void set_fail_unregister(bool fail) {
    std::lock_guard lock(mutex_);
    fail_unregister_ = fail;
  }

  // Calls the handler bound to the combination; false when none is bound.
  bool send(const Shortcut& shortcut, bool pressed) {
    std::shared_ptr<ShortcutHandler> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = find(shortcut);
      if (it == bound_.end()) return false;
      handler = it->handler;
    }
    (*handler)(pressed);
    return true;
  }

  std::vector<Shortcut> bound() const {
    std::lock_guard lock(mutex_);
    std::vector<Shortcut> out;
    for (const auto& b : bound_) out.push_back(b.shortcut);
    return out;
  }
  // "register Ctrl+Space", "unregister Alt+Shift+Z", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  struct Bound {
    Shortcut shortcut;
    std::shared_ptr<ShortcutHandler> handler;
  };
  std::vector<Bound>::iterator find(const Shortcut& shortcut) {
    return std::find_if(bound_.begin(), bound_.end(),
                        [&](const Bound& b) { return b.shortcut == shortcut; });
  }

  mutable std::mutex mutex_;
  std::vector<Bound> bound_;
  std::vector<Shortcut> taken_;
  std::vector<std::string> calls_;
  bool fail_unregister_ = false;
};

}  // namespace sorv_lib::platform
