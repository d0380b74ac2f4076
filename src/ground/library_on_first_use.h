// A system shared library opened the first time one of its functions is looked up, and kept
// open for the life of the process. The `sorvanel` command reaches libcurl and OpenSSL this way
// (src/curl_on_first_use.cpp, src/openssl_on_first_use.cpp), so a start does not load them.
//
// Any thread may look functions up; the library is opened once. A missing library is reported
// once on stderr and a missing function each time it is looked up; either looks up as null, and
// the caller then fails the way its library reports failures.
#pragma once

#include <mutex>

namespace sorv_lib {

class LibraryOnFirstUse {
 public:
  // `soname` is the system library's own soname, e.g. "libcurl.so.4"; it must outlive this.
  explicit constexpr LibraryOnFirstUse(const char* soname) : soname_(soname) {}
  LibraryOnFirstUse(const LibraryOnFirstUse&) = delete;
  LibraryOnFirstUse& operator=(const LibraryOnFirstUse&) = delete;

  // The library's function `name` as a pointer of type F, or null when the library or the
  // function is missing.
  template <typename F>
  F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name);

  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;  // written once, under opened_
};

}  // namespace sorv_lib
