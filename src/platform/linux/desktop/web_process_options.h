// Options of the pages' web processes that WebKit reads only from the environment those
// processes start with, and what this process itself keeps out of the way of its pages.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace sorv_lib::platform {

// Puts them into this process's environment, which the web processes inherit; a value the
// user set already stays. Call it first thing in main, before any thread starts: the
// environment is not safe to change while other threads read it.
void set_web_process_options();

struct LaunchContextUnref {
  void operator()(GAppLaunchContext* context) const { g_object_unref(context); }
};
using LaunchContext = std::unique_ptr<GAppLaunchContext, LaunchContextUnref>;

// What other programs (the user's browser) are started with: this process's environment
// without those options, which are meant for the pages' processes only; a browser built on
// WebKit would read them as well.
LaunchContext launch_context_for_other_programs();

// Whether the machine has a GPU render node; without one the pages draw without OpenGL.
bool gpu_present();

// Without a GPU, keeps Mesa's software renderer (and the LLVM it maps) out of this process:
// the pages then draw without OpenGL, so only their web processes need EGL. Call it first
// thing in main, before any thread starts and before anything here uses EGL.
void keep_software_gl_out_of_this_process();

}  // namespace sorv_lib::platform
