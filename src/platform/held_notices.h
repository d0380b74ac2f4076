// Notices for the user that must not be lost while the main window's page does not listen
// yet: a notice of the start-up (dictations recovered from the last run, kept files that
// cannot be sent) is held and sent once the page has shown its first view, in the order the
// notices came. Its payload is made when it goes out, so its texts are in the UI language of
// that moment. After that, notices go out at once.
//
// One per process, shared; any thread. The payload functions run on the thread that sends
// (the poster's, or the one that reports the page ready), never under this object's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace sorv_lib::platform {

class HeldNotices {
 public:
  using Payload = std::function<nlohmann::ordered_json()>;

  explicit HeldNotices(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  // Sends the event to every window now when the main page listens, else once it does.
  void post(std::string event, Payload payload);
  // The main page listens (its first view is on screen): what was held goes out.
  void page_listening();
  bool listening() const;

 private:
  std::shared_ptr<AppHandle> app_;
  mutable std::mutex mutex_;
  bool listening_ = false;
  std::vector<std::pair<std::string, Payload>> held_;
};

}  // namespace sorv_lib::platform
