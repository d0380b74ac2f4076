// The one way the account features call the backend: the base URL from the settings'
// `proxy_url` (the access token travels only to https, or to http on this machine), a new
// client per request with the caller's total timeout, the bearer header, an optional JSON
// body, and the answer read whole up to a cap and turned into text with every invalid UTF-8
// sequence replaced. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ground/error.h"
#include "ground/runtime.h"
#include "settings/settings.h"

namespace sorv_lib::cloud {

// At most this much of an answer is read; a longer one is an HTTP error.
inline constexpr std::size_t kBackendBodyCap = std::size_t{16} << 20;

inline constexpr const char* kNoBackendUrl = "Backend URL not configured";

// `proxy_url` without its trailing "/" characters. "Backend URL not configured" without one;
// the https guard's refusal for an address the token must not be sent to.
Result<std::string> backend_base(const Settings& settings);

struct BackendRequest {
  std::string method = "GET";
  std::string url;
  std::string token;                          // "Authorization: Bearer {token}"
  std::optional<std::string> json_body;       // sent with Content-Type "application/json"
  std::chrono::milliseconds timeout{10'000};  // from connecting to the answer's last byte
};

struct BackendAnswer {
  long status = 0;
  std::string text;                 // the whole body, lossy UTF-8
  std::optional<std::string> date;  // the "Date" header when it is usable text
  bool success() const { return status >= 200 && status <= 299; }
};

// Sends the request and reads the answer, blocking the calling thread. A client that cannot
// be built, a transport failure, the timeout and a body beyond the cap are Http errors; a
// token holding a line break is refused before anything is sent.
Result<BackendAnswer> call_backend(const BackendRequest& request);
// The same on the runtime's blocking pool; the awaiting coroutine suspends meanwhile.
asio::awaitable<Result<BackendAnswer>> call_backend_async(Runtime& runtime,
                                                          const BackendRequest& request);

}  // namespace sorv_lib::cloud
