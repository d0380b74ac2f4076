/*
 * Defines the out-of-line members of the accessibility and clipboard doubles. A focused element is
 * handed out as a copy of the scripted element. Each clipboard change updates the state of one
 * selection under the host's lock, and only after the lock is released does it call the registered
 * ClipboardEvents.
 */
#include "platform/memory/memory_desktop.h"

#include <algorithm>

#include "ground/text.h"

namespace sorv_lib::platform {

namespace {

// Holds a copy of the element taken at lookup, so a later set_element does not change an element
// already handed out.
class MemoryFocusedElement final : public FocusedElement {
 public:
  explicit MemoryFocusedElement(MemoryElement element) : element_(std::move(element)) {}
  std::string class_name() override { return element_.class_name; }
  std::string name() override { return element_.name; }
  std::optional<bool> is_password() override { return element_.is_password; }
  // A scripted span is returned as is, whatever max_chars is. Otherwise the last max_chars code
  // points are returned, and a negative limit counts as 0: for "hello" with max_chars 3 the result
  // is {3, "llo"}, and with 9 it is {5, "hello"}.
  std::optional<TextBeforeCaret> text_before_caret(int max_chars) override {
    if (element_.span) return element_.span;
    if (!element_.before_caret) return std::nullopt;
    const std::u32string& all = *element_.before_caret;
    std::size_t moved = std::min(all.size(), static_cast<std::size_t>(std::max(max_chars, 0)));
    return TextBeforeCaret{static_cast<int>(moved), utf32_to_utf8(all.substr(all.size() - moved))};
  }

 private:
  MemoryElement element_;
};

}  // namespace

std::unique_ptr<FocusedElement> MemoryAccessibility::focused_element(int pid) {
  std::lock_guard lock(mutex_);
  asked_pid_ = pid;
  if (!element_) return nullptr;
  return std::make_unique<MemoryFocusedElement>(*element_);
}

// The time limit is ignored. A failed start still counts in start_calls and leaves events_
// unchanged.
Result<void> MemoryClipboardHost::start(ClipboardEvents* events, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  ++start_calls_;
  if (fail_start_) return fail(AppError::inject("clipboard owner window could not be created"));
  events_ = events;
  return {};
}

Result<void> MemoryClipboardHost::own(Selection selection, std::optional<std::string> text,
                                      WindowId watch) {
  std::lock_guard lock(mutex_);
  // A count of -1 never reaches 0, so every call fails. A positive count drops by one per failure,
  // and once it reaches 0 calls succeed again even though own_error_ is still set.
  if (own_error_ && own_failures_left_ != 0) {
    if (own_failures_left_ > 0) --own_failures_left_;
    return fail(AppError::inject(*own_error_));
  }
  auto& s = selections_[index(selection)];
  s.text = text;
  s.ours = true;
  s.watch = watch;
  ++s.sequence;
  owned_.emplace_back(selection, std::move(text));
  return {};
}

// Loss of ownership is reported only when we owned the selection and the host is started. The call
// happens after the lock is released, so the handler may call back into the host.
void MemoryClipboardHost::other_program_sets(Selection selection, std::optional<std::string> text) {
  ClipboardEvents* events = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& s = selections_[index(selection)];
    if (s.ours) events = events_;
    s.text = std::move(text);
    s.ours = false;
    s.watch = 0;
    ++s.sequence;
  }
  if (events) events->on_ownership_lost(selection);
}

std::optional<std::string> MemoryClipboardHost::watched_program_reads(Selection selection) {
  ClipboardEvents* events = nullptr;
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    const auto& s = selections_[index(selection)];
    // A render is reported only for a selection we own with a watched window. A watched window of
    // 0 gives the text without any event.
    if (s.ours && s.watch != 0) events = events_;
    text = s.text;
  }
  if (events) events->on_render(selection);
  return text;
}

// Does nothing unless a timer period is set and the host is started.
bool MemoryClipboardHost::fire_timer() {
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
