// What the shell does when the web process behind its pages ends (it crashed, went over its
// memory limit, or was killed). Every web view that process served reports the end, one after
// another; PageRecovery turns those reports into one decision per end: the first report is
// logged, each view loads its page again, and when the process ends too often in a short time
// (a page that brings its process down as it loads) the reloading stops instead of looping.
//
// Plain logic without a clock of its own, so tests can step time; used on the loop thread only.
#pragma once

#include <chrono>
#include <deque>

#include "platform/clock.h"

namespace sorv_lib::platform {

enum class PageEndStep {
  Reload,   // load the view's page again
  GiveUp,   // this end is one too many: load nothing, tell the user (first report only)
  Stopped,  // the reloading has stopped for good: leave the view as it is
};

struct PageEnd {
  bool first_report = false;  // the first view to report this end: log it once
  PageEndStep step = PageEndStep::Reload;
};

class PageRecovery {
 public:
  struct Limits {
    // Reports this close to the first one of an end are the same end (the other views of the
    // same process).
    std::chrono::milliseconds same_end{2000};
    // This many ends within `window` stop the reloading.
    int ends = 3;
    std::chrono::milliseconds window{std::chrono::minutes(1)};
  };

  PageRecovery() = default;
  explicit PageRecovery(Limits limits) : limits_(limits) {}

  // One web view's report that its process ended, at `now`.
  PageEnd view_ended(MonoTime now);
  bool stopped() const { return stopped_; }

 private:
  Limits limits_;
  std::deque<MonoTime> ends_;  // first report of each end within the window, oldest first
  bool stopped_ = false;
};

}  // namespace sorv_lib::platform
