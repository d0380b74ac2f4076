#include "platform/held_notices.h"

namespace sorv_lib::platform {

void HeldNotices::post(std::string event, Payload payload) {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) {
      held_.emplace_back(std::move(event), std::move(payload));
      return;
    }
  }
  if (app_) app_->emit_all(event, payload());
}

void HeldNotices::page_listening() {
  // Sent one by one, in order; a notice posted meanwhile waits behind those already held.
  for (;;) {
    std::pair<std::string, Payload> next;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) {
        listening_ = true;
        return;
      }
      next = std::move(held_.front());
      held_.erase(held_.begin());
    }
    if (app_) app_->emit_all(next.first, next.second());
  }
}

bool HeldNotices::listening() const {
  std::lock_guard lock(mutex_);
  return listening_;
}

}  // namespace sorv_lib::platform
