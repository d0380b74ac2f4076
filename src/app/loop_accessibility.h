// The accessibility layer as the desktop process uses it: every call runs on the event-loop
// thread. GTK's own accessibility bridge in this process shares libatspi's connection and
// main context with our client calls, and libatspi is not made for two threads at once; on
// the loop thread our calls take turns with the bridge. One request is on the loop at a time.
// A caller waits a bounded time for its answer, and as long again for a request still on the
// loop from a caller that stopped waiting; past either wait its answer is "no answer".
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/accessibility.h"

namespace sorv_lib {

using LoopRunner = std::function<void(std::function<void()>)>;

std::shared_ptr<platform::Accessibility> accessibility_on_loop(
    std::shared_ptr<platform::Accessibility> inner, LoopRunner run_on_loop,
    std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace sorv_lib
