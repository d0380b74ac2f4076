// The `sorvanel` command loads libcurl when it first makes a request, not at process start:
// the MCP mode answers from the local database and reaches the network only for a tool that
// syncs, and libcurl with the two dozen libraries it needs is most of what a start would
// otherwise load and relocate. Each definition here stands in for libcurl's own in this
// executable (so the linker leaves the library out) and forwards to the real function. When
// the library cannot be loaded every call fails the way libcurl reports failures.
#include <curl/curl.h>

#include <cstdarg>

#include "ground/library_on_first_use.h"

namespace {

constinit sorv_lib::LibraryOnFirstUse libcurl{"libcurl.so.4"};

// Looks the real function up once, on the first call.
#define SORV_REAL(name) static const auto fn = libcurl.function<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  SORV_REAL(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  SORV_REAL(curl_easy_init);
  return fn ? fn() : nullptr;
}

// The option's number range says the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  SORV_REAL(curl_easy_setopt);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = fn(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = fn(curl, option, va_arg(args, curl_off_t));
  } else {  // object, function or blob pointers
    result = fn(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* curl) {
  SORV_REAL(curl_easy_perform);
  return fn ? fn(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  SORV_REAL(curl_easy_cleanup);
  if (fn) fn(curl);
}

void curl_easy_reset(CURL* curl) {
  SORV_REAL(curl_easy_reset);
  if (fn) fn(curl);
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  SORV_REAL(curl_easy_getinfo);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return fn(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  SORV_REAL(curl_easy_strerror);
  return fn ? fn(code) : "the network library (libcurl) could not be loaded";
}

void curl_free(void* p) {
  SORV_REAL(curl_free);
  if (fn) fn(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  SORV_REAL(curl_slist_append);
  return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  SORV_REAL(curl_slist_free_all);
  if (fn) fn(list);
}

CURLSH* curl_share_init(void) {
  SORV_REAL(curl_share_init);
  return fn ? fn() : nullptr;
}

// Sharing and unsharing take a lock-data number (an int); the rest take a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  SORV_REAL(curl_share_setopt);
  if (!fn) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = fn(share, option, va_arg(args, int));
  } else {
    result = fn(share, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  SORV_REAL(curl_share_cleanup);
  return fn ? fn(share) : CURLSHE_INVALID;
}

CURLU* curl_url(void) {
  SORV_REAL(curl_url);
  return fn ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  SORV_REAL(curl_url_cleanup);
  if (fn) fn(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  SORV_REAL(curl_url_set);
  return fn ? fn(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  SORV_REAL(curl_url_get);
  return fn ? fn(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
