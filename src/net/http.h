// The one starting point of every outbound HTTP client: `http_client_builder` hands out a
// builder with the defaults the callers rely on (Accept "*/*", at most 10 redirects,
// pooled connections idle for at most 90 s, TCP keep-alive, no timeouts, no user agent)
// and the bundled public roots plus the user's extra roots, read once per process.
// Built on libcurl with OpenSSL. A built client is thread-safe and cheap to copy: copies share
// one set of transfer handles, each keeping its connections open for reuse and used by one
// transfer at a time, and one DNS and TLS session cache.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ground/error.h"
#include "ground/runtime.h"
#include "platform/user_root_store.h"

namespace sorv_lib {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A stretch of a request body that stays where it is (a recording's file image is not copied
// into the body); `owner` keeps its bytes alive while the request is sent.
struct BodyPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // added to (and overriding) the client's default headers
  std::string body;     // sent when not empty, or always for POST, PUT and PATCH
  // When given, the body is these pieces in order (and `body` is not used): sent as they are,
  // never joined into one copy.
  std::vector<BodyPiece> body_pieces;
  // Limit for this request alone, from connecting to the last byte of the answer; replaces
  // the client's own limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Reads at most this many bytes of the answer body; the transfer stops there and the
  // answer comes back marked truncated.
  std::optional<std::size_t> max_body;
  // A redirect may only lead to an https:// address (for downloads the program will trust).
  bool https_redirects_only = false;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, after redirects
  std::string body;
  bool truncated = false;  // the body was cut at the request's max_body
  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The answer's "Date" header when it is present and made only of printable ASCII and tabs.
std::optional<std::string> usable_date_header(const HttpResponse& answer);

class HttpClient {
 public:
  // Sends the request and reads the whole answer, blocking the calling thread. Transport
  // failures are Http errors; a header name or value holding CR, LF or NUL is refused
  // before anything is sent.
  Result<HttpResponse> send(const HttpRequest& request) const;

  struct Impl;

 private:
  friend class HttpClientBuilder;
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Sends on the runtime's blocking pool; the awaiting coroutine suspends meanwhile.
asio::awaitable<Result<HttpResponse>> send_async(Runtime& runtime, HttpClient client,
                                                 HttpRequest request);

class HttpClientBuilder {
 public:
  HttpClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  // Limit for a whole request, from connecting to the last byte of the answer.
  HttpClientBuilder& timeout(std::chrono::milliseconds limit);
  HttpClientBuilder& default_header(std::string name, std::string value);
  // Trusts one more root certificate (DER bytes) besides the bundled ones.
  HttpClientBuilder& add_root_certificate(std::string der);
  // How long a pooled connection may stay idle and still be reused (default 90 s).
  HttpClientBuilder& pool_idle_timeout(std::chrono::seconds limit);
  // At most this many connections kept in the pool (default: libcurl's own limit).
  HttpClientBuilder& pool_max_connections(long count);
  // Binds the local end of every connection to this address; "0.0.0.0" also restricts the
  // client to IPv4 peers.
  HttpClientBuilder& local_address(std::string ip);
  // Never follows a redirect: a 3xx answer comes back as it is. For requests that carry a
  // recording or a credential, which must reach the host they were addressed to or nobody.
  HttpClientBuilder& no_redirects();
  // Fails when a root does not parse or a default header holds a line break.
  Result<HttpClient> build() const;

 private:
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::optional<std::chrono::milliseconds> timeout_;
  HttpHeaders default_headers_;
  std::vector<std::string> roots_;
  std::chrono::seconds pool_idle_{90};
  std::optional<long> pool_max_;
  std::optional<std::string> local_address_;
  bool follow_redirects_ = true;
};

// A fresh builder carrying the defaults and every extra root, in list order.
HttpClientBuilder http_client_builder();

// Reads the store and keeps the certificates that may authenticate servers (no extended
// key usage, or one naming server authentication or any purpose) and that parse as
// certificates. Logs the counts; never fails.
struct RootLoadCounts {
  int loaded = 0;
  int skipped = 0;
  int unparseable = 0;
};
std::vector<std::string> load_os_roots(platform::UserRootStore& store,
                                       RootLoadCounts* counts = nullptr);

// The extra roots list: loaded from its store on first use, exactly once even when many
// threads ask at the same time, and never refreshed.
class ExtraRoots {
 public:
  explicit ExtraRoots(std::shared_ptr<platform::UserRootStore> store) : store_(std::move(store)) {}
  const std::vector<std::string>& get();

 private:
  std::shared_ptr<platform::UserRootStore> store_;
  std::once_flag once_;
  std::vector<std::string> roots_;
};

// Chooses the store the process-wide list is read from; only before the first builder
// (later calls change nothing). The default is the Linux store.
void install_user_root_store(std::shared_ptr<platform::UserRootStore> store);

// True when the text may be sent as a header value (no CR, LF or NUL).
bool header_value_ok(std::string_view value);

}  // namespace sorv_lib
