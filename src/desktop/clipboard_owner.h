// The clipboard owner and the recovery of a paste nobody read. The preferred paste offers
// the text through our own owner window, sends the paste chord and learns from the target's
// request that the paste was taken: what the clipboard held is then put back shortly after. When
// nobody reads it within 5 s, the paste went into a window that takes no text, and a
// recovery thread types the text, follows the focus, keeps it for the paste-last key, or
// leaves it on the clipboard with a notice.
//
// The pending paste is one record behind a mutex, replaced by every new paste, so only the
// newest is watched. Events run on the clipboard host's owner thread; the mutex is never held
// across a clipboard call that could report back to us.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/delivery.h"

namespace sorv_lib::desktop {

// What the owner's timer does at a tick, from the pending paste and the time.
enum class TimerStep {
  KeepWaiting,  // nothing pending, not yet pasted, or not yet due
  StopTimer,    // the pending paste is no longer watched
  Restore,      // read by the target and settled: finish without recovery
  Recover,      // nobody read it in time: finish with recovery
};
TimerStep owner_timer_step(const std::optional<PendingPaste>& pending, platform::MonoTime now,
                           const DeliveryTimings& timings);

class ClipboardOwner final : public platform::ClipboardEvents {
 public:
  explicit ClipboardOwner(Delivery& delivery) : d_(delivery) {}

  // Starts the owner once per process (waiting at most the start limit); false when it is
  // unavailable, which is never retried.
  bool ensure_started();
  // One of our own writes replaces the selection: a live paste on it is lost, as when
  // another program takes the selection.
  void on_replaced(platform::Selection selection);
  // Replaces the pending paste.
  void begin(PendingPaste paste);
  // The paste chord was sent (runs on the owner thread).
  void pasted();
  // Ends the watch of the pending paste in `selection` when its chord went out but nobody read
  // it, and returns it; none otherwise.
  std::optional<PendingPaste> take_unread(platform::Selection selection);
  std::optional<PendingPaste> pending() const;
  // At exit: a paste still watched is ended and, when nobody changed the selection since,
  // what it held before goes back, so that is what outlives us.
  void finish_at_exit();

  void on_render(platform::Selection selection) override;
  void on_ownership_lost(platform::Selection selection) override;
  void on_timer() override;

 private:
  Delivery& d_;
  std::mutex start_mutex_;
  bool started_ = false;
  bool unavailable_ = false;
  mutable std::mutex mutex_;
  std::optional<PendingPaste> pending_;
};

// Offers the text through the owner with the route's selection and chord.
Result<void> paste_via_owner(Delivery& d, std::string_view text, PasteRoute route);

// The recovery thread's body for a paste into `target` that nobody read.
void recover_unconsumed_paste(Delivery& d, const std::string& text, platform::WindowId target);

// The paste-last hotkey when it is set, not blank and live; none otherwise.
std::optional<std::string> live_paste_last_hotkey(DeliveryHost& host);
// The notice of a paste that could not be made, in a UI language: the text is on the
// clipboard (no label) or the paste-last key with display label `label` pastes it again.
std::string paste_notice(std::string_view language, const std::optional<std::string>& label);
// Emits that notice through "sorv:error" when notices can be shown.
void paste_notice_text(Delivery& d, const std::optional<std::string>& hotkey);

}  // namespace sorv_lib::desktop
