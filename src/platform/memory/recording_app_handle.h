// An application handle for tests: records every event instead of delivering it.
#pragma once

#include <mutex>
#include <vector>

#include "platform/app_handle.h"

namespace sorv_lib::platform {

// Events are kept in the order their emit calls took the lock. Reading them returns a copy, so a
// test may keep the result while more events arrive.
class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string window;  // empty: sent to every window
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // An empty window marks a broadcast, so emit_to with an empty window records the same thing as
    // emit_all.
    events_.push_back({"", event, payload});
  }
  void emit_to(const std::string& window, const std::string& event,
               const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({window, event, payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Matches the event name exactly and keeps the recorded order; the window plays no part.
  std::vector<Event> events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace sorv_lib::platform
