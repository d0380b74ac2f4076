/*
 * Decides whether a URL may be used by parsing it with libcurl's URL API, lowercasing its scheme
 * and host, and accepting https with any host or http only to the three exact loopback hosts;
 * check_relay_url turns a refusal into an error.
 */
#include "net/url_rules.h"

#include <memory>
#include <string>

#include <curl/curl.h>

#include "ground/text.h"

namespace sorv_lib {

bool https_or_loopback_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  const std::string text(url);
  // A URL that libcurl cannot parse, or a failed handle allocation, is refused.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    // A part that is absent reads as "", which then fails the host or scheme test.
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || !value) return "";
    std::string out = value;
    curl_free(value);
    return out;
  };
  const std::string scheme = ascii_lowercase(part(CURLUPART_SCHEME));
  const std::string host = ascii_lowercase(part(CURLUPART_HOST));
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "[::1]" || host == "localhost");
}

Result<void> check_relay_url(std::string_view proxy_url) {
  if (https_or_loopback_url(proxy_url)) return {};
  return fail(AppError::other(
      "backend_url_insecure: the backend URL (proxy_url) must start with https:// — http:// "
      "only for 127.0.0.1, [::1] or localhost."));
}

}  // namespace sorv_lib
