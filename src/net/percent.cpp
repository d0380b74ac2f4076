#include "net/percent.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace sorv_lib {

namespace {

// libcurl's answer as a string; the input back when it could not allocate.
std::string take_curl_text(char* text, std::size_t length, std::string_view fallback) {
  if (!text) return std::string(fallback);
  std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
  return std::string(text, length);
}

// A "+" is a blank in a form value; "%2B" stays a plus, so it is replaced before decoding.
std::string form_decode(std::string_view text) {
  std::string blanks(text);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return percent_decode(blanks);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  if (text.empty()) return {};  // a length of 0 would make libcurl measure the text itself
  char* encoded = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  return take_curl_text(encoded, encoded ? std::char_traits<char>::length(encoded) : 0, text);
}

std::string percent_decode(std::string_view text) {
  if (text.empty()) return {};
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  return take_curl_text(decoded, static_cast<std::size_t>(length), text);
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace sorv_lib
