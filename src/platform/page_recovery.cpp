/*
 * Reports within same_end of the latest recorded end count as that same end. Older ends slide out
 * of the window, and reaching the limit stops reloading for good.
 */
#include "platform/page_recovery.h"

namespace sorv_lib::platform {

PageEnd PageRecovery::view_ended(MonoTime now) {
  if (!ends_.empty() && now - ends_.back() < limits_.same_end) {
    return {false, stopped_ ? PageEndStep::Stopped : PageEndStep::Reload};
  }
  while (!ends_.empty() && now - ends_.front() >= limits_.window) ends_.pop_front();
  ends_.push_back(now);
  if (stopped_) return {true, PageEndStep::Stopped};
  if (static_cast<int>(ends_.size()) >= limits_.ends) {
    stopped_ = true;
    return {true, PageEndStep::GiveUp};
  }
  return {true, PageEndStep::Reload};
}

}  // namespace sorv_lib::platform
