#include "platform/linux/desktop/web_process_options.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sorv_lib::platform {

namespace {
constexpr const char* kOptimizingJit = "JSC_useDFGJIT";
constexpr const char* kJit = "JSC_useJIT";
}  // namespace

void set_web_process_options() {
  // JavaScriptCore runs the pages in its interpreter, without any compiler: they are a few
  // small views that mostly wait for the core, and the interpreter runs them as fast to the
  // eye (the first view paints as early). Compiled code, its profiles and the executable
  // memory behind them cost the web process 2.7 MB on the sign-in page and 3.3 MB on the home
  // view over 100k history rows, kept for as long as the pages live; the optimizing compilers
  // (DFG, and FTL above it) alone cost 10 MB over the home view's history. The busy spinner is
  // an animated picture, which no script turns, so the interpreter costs it nothing.
  ::setenv(kJit, "0", 0);
  ::setenv(kOptimizingJit, "0", 0);
}

LaunchContext launch_context_for_other_programs() {
  LaunchContext context(g_app_launch_context_new());
  for (const char* variable : {kJit, kOptimizingJit}) {
    g_app_launch_context_unsetenv(context.get(), variable);
  }
  return context;
}

bool gpu_present() {
  static const bool present = [] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (e.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return present;
}

void keep_software_gl_out_of_this_process() {
  if (gpu_present()) return;  // the views composite with the GPU, which this process shows
  // WebKit opens an EGL display in this process as well, only to learn what the web processes
  // could share with it. Without a GPU that is Mesa's software renderer, which maps itself and
  // LLVM here: about 16 MB of this process's own memory, for views that never draw with it.
  // The EGL dispatch library reads its list of drivers once, on its first call: made here
  // with an empty list, this process finds no driver and WebKit goes on without one. The
  // setting is taken back at once, so the web processes started later find theirs.
  using QueryString = const char* (*)(void*, int);
  auto query = reinterpret_cast<QueryString>(::dlsym(RTLD_DEFAULT, "eglQueryString"));
  if (!query) return;
  constexpr const char* kVendorList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const char* set_before = ::getenv(kVendorList);
  const std::string user_value = set_before ? set_before : "";
  ::setenv(kVendorList, "/dev/null", 1);
  constexpr int kEglExtensions = 0x3055;
  (void)query(nullptr, kEglExtensions);  // EGL_NO_DISPLAY: the client extensions
  if (set_before) {
    ::setenv(kVendorList, user_value.c_str(), 1);
  } else {
    ::unsetenv(kVendorList);
  }
}

}  // namespace sorv_lib::platform
