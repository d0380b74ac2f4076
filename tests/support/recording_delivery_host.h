// A delivery host for tests: records notices and telemetry, answers the language and the
// paste-last key as the test sets them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/delivery.h"

namespace sorv_test {

class RecordingDeliveryHost final : public sorv_lib::desktop::DeliveryHost {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json properties;
  };

  void set_notices_ready(bool ready) {
    std::lock_guard l(m_);
    ready_ = ready;
  }
  void set_language(std::string language) {
    std::lock_guard l(m_);
    language_ = std::move(language);
  }
  // Answers delivery's question whether a hotkey is held down (none: never held). Called
  // without the host's lock, so it may look at the host.
  void set_hotkey_held(std::function<bool()> answer) {
    std::lock_guard l(m_);
    hotkey_held_ = std::move(answer);
  }
  void set_paste_last(std::optional<std::string> hotkey, bool live) {
    std::lock_guard l(m_);
    paste_last_ = std::move(hotkey);
    live_ = live;
  }

  std::vector<std::string> errors() const {
    std::lock_guard l(m_);
    return errors_;
  }
  std::vector<Event> telemetry_events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> telemetry_names() const {
    std::lock_guard l(m_);
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.name);
    return names;
  }
  // The properties of the only event named `name`, as JSON text ("" when absent).
  std::string event(const std::string& name) const {
    std::lock_guard l(m_);
    for (const auto& e : events_) {
      if (e.name == name) return e.properties.dump();
    }
    return "";
  }
  void clear() {
    std::lock_guard l(m_);
    errors_.clear();
    events_.clear();
  }

  bool notices_ready() override {
    std::lock_guard l(m_);
    return ready_;
  }
  void emit_error(const std::string& message) override {
    std::lock_guard l(m_);
    errors_.push_back(message);
  }
  std::string ui_language() override {
    std::lock_guard l(m_);
    return language_;
  }
  std::optional<std::string> paste_last_hotkey_setting() override {
    std::lock_guard l(m_);
    return paste_last_;
  }
  bool paste_last_hotkey_live() override {
    std::lock_guard l(m_);
    return live_;
  }
  // A stand-in label that shows what it was made from.
  std::string hotkey_display_label(const std::string& hotkey,
                                   const std::string& language) override {
    return "<" + hotkey + "|" + language + ">";
  }
  void telemetry(const std::string& name, nlohmann::ordered_json properties) override {
    std::lock_guard l(m_);
    events_.push_back({name, std::move(properties)});
  }
  bool hotkey_held() override {
    std::function<bool()> answer;
    {
      std::lock_guard l(m_);
      answer = hotkey_held_;
    }
    return answer && answer();
  }

 private:
  mutable std::mutex m_;
  bool ready_ = true;
  std::string language_ = "en";
  std::optional<std::string> paste_last_;
  bool live_ = false;
  std::function<bool()> hotkey_held_;
  std::vector<std::string> errors_;
  std::vector<Event> events_;
};

}  // namespace sorv_test
