#include "cloud/backend.h"

#include <fmt/format.h>

#include "dictation/relay.h"
#include "ground/await_blocking.h"
#include "ground/text.h"
#include "net/http.h"
#include "net/url_rules.h"

namespace sorv_lib::cloud {

Result<std::string> backend_base(const Settings& settings) {
  std::optional<std::string> base = backend_url(settings);
  if (!base) return fail(AppError::other(kNoBackendUrl));
  if (auto allowed = check_relay_url(*base); !allowed) return fail(allowed.error());
  return std::move(*base);
}

Result<BackendAnswer> call_backend(const BackendRequest& request) {
  // A line break would smuggle headers of its own into the request.
  if (!header_value_ok(request.token)) {
    return fail(AppError::other("the access token holds a line break; nothing was sent"));
  }
  auto client = http_client_builder().timeout(request.timeout).build();
  if (!client) return fail(AppError::http(client.error().text()));

  HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.headers.emplace_back("Authorization", "Bearer " + request.token);
  if (request.json_body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = *request.json_body;
  }
  http.max_body = kBackendBodyCap;
  auto answer = client->send(http);
  if (!answer) return fail(answer.error());
  if (answer->truncated) {
    return fail(AppError::http(
        fmt::format("the answer is longer than {} bytes and was not read", kBackendBodyCap)));
  }
  BackendAnswer out;
  out.status = answer->status;
  out.text = utf8_lossy(answer->body);
  out.date = usable_date_header(*answer);
  return out;
}

asio::awaitable<Result<BackendAnswer>> call_backend_async(Runtime& runtime,
                                                          const BackendRequest& request) {
  // Not a coroutine: g++ 12 mishandles temporaries with destructors inside a co_await
  // expression, so the awaitable is built here and owns its copy of the request.
  return await_blocking(runtime, [request] { return call_backend(request); });
}

}  // namespace sorv_lib::cloud
