// Doubles of the desktop services of text delivery: scripted windows and focused element,
// recorded input, and a clipboard whose owner thread is the test itself (posted tasks run at
// once; the test fires the timer and plays the programs that read or take a selection).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ground/text.h"
#include "platform/accessibility.h"
#include "platform/clipboard_host.h"
#include "platform/desktop_windows.h"
#include "platform/input_sender.h"

namespace sorv_lib::platform {

class MemoryDesktopWindows final : public DesktopWindows {
 public:
  // Each call of foreground_window takes the next scripted window; the last one stays.
  void script_foreground(std::vector<WindowId> windows) {
    std::lock_guard lock(mutex_);
    script_.assign(windows.begin(), windows.end());
  }
  void set_foreground(WindowId window) { script_foreground({window}); }
  void set_facts(WindowId window, WindowFacts facts) {
    std::lock_guard lock(mutex_);
    facts_[window] = std::move(facts);
  }
  void set_elevated(bool elevated) {
    std::lock_guard lock(mutex_);
    elevated_ = elevated;
  }
  void fail_keep_above(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    keep_above_error_ = std::move(error);
  }
  std::vector<WindowId> kept_above() const {
    std::lock_guard lock(mutex_);
    return kept_above_;
  }

  WindowId foreground_window() override {
    std::lock_guard lock(mutex_);
    if (script_.size() > 1) {
      WindowId w = script_.front();
      script_.pop_front();
      return w;
    }
    return script_.empty() ? 0 : script_.front();
  }
  WindowFacts window_facts(WindowId window) override {
    std::lock_guard lock(mutex_);
    auto it = facts_.find(window);
    return window == 0 || it == facts_.end() ? WindowFacts{} : it->second;
  }
  std::optional<std::string> title_if_foreground(WindowId window) override {
    if (window == 0 || foreground_window() != window) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = facts_.find(window);
    if (it == facts_.end()) return std::nullopt;
    return it->second.title;
  }
  bool is_target_elevated() override {
    std::lock_guard lock(mutex_);
    return elevated_;
  }
  Result<void> keep_above(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (keep_above_error_) return fail(AppError::other(*keep_above_error_));
    kept_above_.push_back(window);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::deque<WindowId> script_;
  std::map<WindowId, WindowFacts> facts_;
  bool elevated_ = false;
  std::optional<std::string> keep_above_error_;
  std::vector<WindowId> kept_above_;
};

// What the focused element of MemoryAccessibility shows.
struct MemoryElement {
  std::string class_name;
  std::string name;
  std::optional<bool> is_password = false;      // none: the query fails
  std::optional<bool> pressed_by_keys = false;  // a button or the like; none: the query fails
  // The whole text before the caret; none: the element has no text or does not answer.
  std::optional<std::u32string> before_caret;
  // When set, text_before_caret answers exactly this (an application that gives less).
  std::optional<TextBeforeCaret> span;
};

namespace memory_detail {
// One element as the program shows it now; its elements read it live.
struct SharedElement {
  std::mutex mutex;
  MemoryElement element;
};
}  // namespace memory_detail

class MemoryAccessibility final : public Accessibility {
 public:
  // Another element takes the focus (none: no element has it); a focus change is reported.
  void set_element(std::optional<MemoryElement> element) {
    std::lock_guard lock(mutex_);
    element_.reset();
    if (element) {
      element_ = std::make_shared<memory_detail::SharedElement>();
      element_->element = std::move(*element);
    }
    ++focus_changes_;
  }
  // The element with the focus reports taking it again (as it does when another client's
  // keyboard grab ends): a focus change, the same element.
  void refocus() {
    std::lock_guard lock(mutex_);
    ++focus_changes_;
  }
  // The text before the caret of the element with the focus changes (typing, a paste); the
  // element keeps the focus.
  void set_before_caret(std::optional<std::u32string> before_caret) {
    std::lock_guard lock(mutex_);
    if (!element_) return;
    std::lock_guard element_lock(element_->mutex);
    element_->element.before_caret = std::move(before_caret);
    element_->element.span.reset();
  }
  // The name the program's active window has in its accessibility tree.
  void set_active_window_name(std::string name) {
    std::lock_guard lock(mutex_);
    window_name_ = std::move(name);
  }
  std::string active_window_name(int) override {
    std::lock_guard lock(mutex_);
    return window_name_;
  }
  // The pid the last lookup asked for, and how many lookups there were.
  int asked_pid() const {
    std::lock_guard lock(mutex_);
    return asked_pid_;
  }
  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  std::unique_ptr<FocusedElement> focused_element(int pid) override;
  std::uint64_t focus_changes() override {
    std::lock_guard lock(mutex_);
    return focus_changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<memory_detail::SharedElement> element_;
  int asked_pid_ = -1;
  int lookups_ = 0;
  std::uint64_t focus_changes_ = 0;
  std::string window_name_;
};

class MemoryInputSender final : public InputSender {
 public:
  // Every call in order: "keys ctrl+v", "keys ctrl+shift+v", "keys shift+insert",
  // "release", "type TEXT".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  void fail_paste_keys(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    paste_error_ = std::move(error);
  }
  void fail_typing(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    type_error_ = std::move(error);
  }
  // Called after a paste chord was sent (plays the program that reads the paste).
  void on_paste(std::function<void(PasteKeys)> hook) {
    std::lock_guard lock(mutex_);
    on_paste_ = std::move(hook);
  }

  Result<void> send_paste_keys(PasteKeys keys) override {
    std::function<void(PasteKeys)> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::string("keys ") + (keys == PasteKeys::CtrlV        ? "ctrl+v"
                                               : keys == PasteKeys::CtrlShiftV ? "ctrl+shift+v"
                                                                               : "shift+insert"));
      if (paste_error_) return fail(AppError::inject(*paste_error_));
      hook = on_paste_;
    }
    if (hook) hook(keys);
    return {};
  }
  void release_paste_keys() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("release");
  }
  Result<void> type_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("type " + std::string(text));
    if (type_error_) return fail(AppError::inject(*type_error_));
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> paste_error_;
  std::optional<std::string> type_error_;
  std::function<void(PasteKeys)> on_paste_;
};

// The selections of one desktop where the test plays every other program. The owner
// "thread" is the caller: posted tasks run at once, the timer fires when the test says.
class MemoryClipboardHost final : public ClipboardHost {
 public:
  struct SelectionState {
    std::optional<std::string> text;  // what a reader gets
    // Everything the owner offers, when it can be copied whole (else a copy fails).
    std::optional<SelectionContent> content;
    bool ours = false;  // we own it
    WindowId watch = 0;
    std::uint64_t sequence = 0;
  };

  void fail_start(bool fail) {
    std::lock_guard lock(mutex_);
    fail_start_ = fail;
  }
  // The next `times` own calls fail with `error` (-1: every one).
  void fail_own(std::optional<std::string> error, int times = -1) {
    std::lock_guard lock(mutex_);
    own_error_ = std::move(error);
    own_failures_left_ = times;
  }
  // The owner of the selection changes without a report reaching us yet.
  void bump_sequence(Selection selection) {
    std::lock_guard lock(mutex_);
    ++selections_[index(selection)].sequence;
  }
  // Reads give none (the owner does not answer).
  void fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
  }
  int start_calls() const {
    std::lock_guard lock(mutex_);
    return start_calls_;
  }

  // Another program takes the selection and offers `text`.
  void other_program_sets(Selection selection, std::optional<std::string> text);
  // Another program takes the selection and offers `content` (and `text` as its text).
  void other_program_offers(Selection selection, SelectionContent content,
                            std::optional<std::string> text);
  // The watched program reads the selection: reported as a render when one is watched.
  // Returns what it got.
  std::optional<std::string> watched_program_reads(Selection selection);
  // Fires the timer when it runs; false when it is stopped.
  bool fire_timer();
  std::optional<std::chrono::milliseconds> timer() const {
    std::lock_guard lock(mutex_);
    return timer_;
  }
  SelectionState state(Selection selection) const {
    std::lock_guard lock(mutex_);
    return selections_[index(selection)];
  }
  // Every own call in order: the selection and the text offered.
  std::vector<std::pair<Selection, std::optional<std::string>>> owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }

  Result<void> start(ClipboardEvents* events, std::chrono::milliseconds limit) override;
  bool running() override {
    std::lock_guard lock(mutex_);
    return events_ != nullptr;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    events_ = nullptr;
  }
  void post(std::function<void()> task) override { task(); }
  void set_timer(std::optional<std::chrono::milliseconds> period) override {
    std::lock_guard lock(mutex_);
    timer_ = period;
  }
  Result<void> own(Selection selection, std::optional<std::string> text, WindowId watch) override;
  std::uint64_t sequence(Selection selection) override {
    std::lock_guard lock(mutex_);
    return selections_[index(selection)].sequence;
  }
  std::optional<std::string> read_text(Selection selection) override {
    std::lock_guard lock(mutex_);
    if (fail_reads_) return std::nullopt;
    return selections_[index(selection)].text;
  }
  Result<SelectionContent> read_content(Selection selection) override {
    std::lock_guard lock(mutex_);
    const auto& s = selections_[index(selection)];
    if (fail_reads_ || !s.content) return fail(AppError::inject("no copy of the whole content"));
    return *s.content;
  }
  Result<void> own_content(Selection selection, SelectionContent content) override;

 private:
  static std::size_t index(Selection s) { return s == Selection::Clipboard ? 0 : 1; }

  mutable std::mutex mutex_;
  ClipboardEvents* events_ = nullptr;
  bool fail_start_ = false;
  bool fail_reads_ = false;
  int start_calls_ = 0;
  std::optional<std::string> own_error_;
  int own_failures_left_ = 0;
  std::optional<std::chrono::milliseconds> timer_;
  SelectionState selections_[2];
  std::vector<std::pair<Selection, std::optional<std::string>>> owned_;
};

namespace memory_detail {

class MemoryFocusedElement final : public FocusedElement {
 public:
  explicit MemoryFocusedElement(std::shared_ptr<SharedElement> shared)
      : shared_(std::move(shared)) {}
  std::string class_name() override { return now().class_name; }
  std::string name() override { return now().name; }
  std::optional<bool> is_password() override { return now().is_password; }
  std::optional<bool> pressed_by_keys() override { return now().pressed_by_keys; }
  std::optional<TextBeforeCaret> text_before_caret(int max_chars) override {
    const MemoryElement element = now();
    if (element.span) return element.span;
    if (!element.before_caret) return std::nullopt;
    const std::u32string& all = *element.before_caret;
    std::size_t moved = std::min(all.size(), static_cast<std::size_t>(std::max(max_chars, 0)));
    return TextBeforeCaret{static_cast<int>(moved), utf32_to_utf8(all.substr(all.size() - moved))};
  }
  bool same_element(const FocusedElement& other) const override {
    const auto* element = dynamic_cast<const MemoryFocusedElement*>(&other);
    return element && element->shared_ == shared_;
  }

 private:
  MemoryElement now() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->element;
  }
  std::shared_ptr<SharedElement> shared_;
};

}  // namespace memory_detail

inline std::unique_ptr<FocusedElement> MemoryAccessibility::focused_element(int pid) {
  std::lock_guard lock(mutex_);
  asked_pid_ = pid;
  ++lookups_;
  if (!element_) return nullptr;
  return std::make_unique<memory_detail::MemoryFocusedElement>(element_);
}

inline Result<void> MemoryClipboardHost::start(ClipboardEvents* events, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  ++start_calls_;
  if (fail_start_) return fail(AppError::inject("clipboard owner window could not be created"));
  events_ = events;
  return {};
}

inline Result<void> MemoryClipboardHost::own(Selection selection, std::optional<std::string> text,
                                             WindowId watch) {
  std::lock_guard lock(mutex_);
  if (own_error_ && own_failures_left_ != 0) {
    if (own_failures_left_ > 0) --own_failures_left_;
    return fail(AppError::inject(*own_error_));
  }
  auto& s = selections_[index(selection)];
  s.text = text;
  s.content.reset();
  s.ours = true;
  s.watch = watch;
  ++s.sequence;
  owned_.emplace_back(selection, std::move(text));
  return {};
}

inline Result<void> MemoryClipboardHost::own_content(Selection selection,
                                                     SelectionContent content) {
  std::optional<std::string> text;
  for (const auto& item : content.items) {
    if (item.target == "UTF8_STRING") text = item.data;
  }
  auto owned = own(selection, text, 0);
  if (!owned) return owned;
  std::lock_guard lock(mutex_);
  selections_[index(selection)].content = std::move(content);
  return {};
}

inline void MemoryClipboardHost::other_program_offers(Selection selection, SelectionContent content,
                                                      std::optional<std::string> text) {
  other_program_sets(selection, std::move(text));
  std::lock_guard lock(mutex_);
  selections_[index(selection)].content = std::move(content);
}

inline void MemoryClipboardHost::other_program_sets(Selection selection,
                                                    std::optional<std::string> text) {
  ClipboardEvents* events = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& s = selections_[index(selection)];
    if (s.ours) events = events_;
    s.text = std::move(text);
    s.content.reset();
    s.ours = false;
    s.watch = 0;
    ++s.sequence;
  }
  if (events) events->on_ownership_lost(selection);
}

inline std::optional<std::string> MemoryClipboardHost::watched_program_reads(Selection selection) {
  ClipboardEvents* events = nullptr;
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    const auto& s = selections_[index(selection)];
    if (s.ours && s.watch != 0) events = events_;
    text = s.text;
  }
  if (events) events->on_render(selection);
  return text;
}

inline bool MemoryClipboardHost::fire_timer() {
  ClipboardEvents* events = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!timer_ || !events_) return false;
    events = events_;
  }
  events->on_timer();
  return true;
}

}  // namespace sorv_lib::platform
