// WebKit's threads in this process run with the ordinary scheduling policy, never a realtime
// one.
//
// WebKit asks for a realtime policy (SCHED_RR) for the threads that receive its web process's
// messages: directly where the process may (as root, or with an RLIMIT_RTPRIO), else through
// the desktop's RealtimeKit. Those threads share WebKit's allocator with the loop thread, whose
// lock waits by yielding the processor. A yield from a realtime thread never lets an ordinary
// thread run on that core, so when an ordinary thread held the lock and shared a core with such
// a waiter, the lock stayed held, and the loop thread waited on it, until the kernel's realtime
// budget ran out: about 0.9 s without an answer to any page command or window event. Pages that
// mostly wait for the core gain nothing from realtime threads.
// Loop thread only.
#pragma once

namespace sorv_lib::platform {

// Turns WebKit's realtime threads off for this process: the threads it has already raised go
// back to the ordinary policy and later ones stay there. Call it after the first web context
// exists and before a view loads a page. Whether WebKit took the request (false when this
// WebKit offers no way to ask; nothing is changed then).
bool keep_web_threads_ordinary();

}  // namespace sorv_lib::platform
