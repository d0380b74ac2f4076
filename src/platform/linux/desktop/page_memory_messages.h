// The messages between the shell and our module in the pages' web process
// (web_extension/page_memory_extension.cpp), both sides of which include this header alone.
// The heap trims go between the shell's web context and the module; the console messages from
// a page to its own view.
#pragma once

namespace sorv_lib::platform {

// Shell to module: the pages are at rest; hand the free memory the C allocator keeps back to
// the system (malloc_trim). No parameters.
inline constexpr const char* kTrimHeapMessage = "sorv-trim-heap";
// Module to shell, after a trim: the web process's resident memory before and after it, in
// kilobytes, and the time the trim took, in microseconds: "(xxx)".
inline constexpr const char* kHeapTrimmedMessage = "sorv-heap-trimmed";
// Module to a view: a message of its page's console, "(uusus)": WebKit's source and level
// numbers (WebKitConsoleMessageSource, WebKitConsoleMessageLevel), the text, the line and the
// address of the script or document it came from.
inline constexpr const char* kConsoleMessage = "sorv-console";

}  // namespace sorv_lib::platform
