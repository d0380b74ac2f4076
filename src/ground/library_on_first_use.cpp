/*
 * Opens a system library with dlopen the first time any of its functions is looked up, then finds
 * each function with dlsym. Every failure is written to stderr and yields null.
 */
#include "ground/library_on_first_use.h"

#include <dlfcn.h>

#include <cstdio>

#include "ground/build_config.h"

namespace sorv_lib {

namespace {

const char* last_dl_error() {
  const char* why = ::dlerror();
  return why ? why : "unknown error";
}

}  // namespace

void* LibraryOnFirstUse::symbol(const char* name) {
  // The open runs once even when it fails, so a missing library is never retried and every later
  // lookup returns null.
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      std::fprintf(stderr, "%s: cannot load %s: %s\n", build::kCommandName, soname_,
                   last_dl_error());
    }
  });
  // Never dlsym(nullptr, ...): that searches the whole process, where a stand-in would find
  // itself.
  if (!handle_) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (!found) {
    std::fprintf(stderr, "%s: %s has no function %s: %s\n", build::kCommandName, soname_, name,
                 last_dl_error());
  }
  return found;
}

}  // namespace sorv_lib
