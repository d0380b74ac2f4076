#include "platform/linux/desktop/web_process_options.h"

#include <cstdlib>

namespace sorv_lib::platform {

void set_web_process_options() {
  // JavaScriptCore without its optimizing compilers (DFG, and FTL above it): the pages are a
  // few small views that mostly wait for the core, and the interpreter with the baseline
  // compiler runs them as fast to the eye. The optimized code and its profiles cost the web
  // process 10 MB over the home view's history and 2-3 MB idle or after every tab, kept for as
  // long as the pages live. The baseline compiler stays: without it the sign-in page's idle
  // animation cost more processor time.
  ::setenv("JSC_useDFGJIT", "0", 0);
}

}  // namespace sorv_lib::platform
