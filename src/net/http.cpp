/*
 * Sends HTTP requests through libcurl with OpenSSL. `build` copies the builder's settings into a
 * shared `Impl`, parses the added roots and sets up a share for DNS answers and TLS sessions.
 * `send` then leases a transfer handle from `Impl`'s idle list, refuses bad header lines, and
 * applies connection, method/body and header options. It collects the body (up to an optional cap)
 * and the headers of the final answer, and puts the handle back reset. Roots from the user store
 * are filtered by extended key usage and parsing, loaded once per process, and fed into every
 * builder that `http_client_builder` makes.
 */
#include "net/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "ground/await_blocking.h"
#include "ground/step_trace.h"
#include "ground/text.h"

namespace sorv_lib {

namespace {

// Runs `curl_global_init` at most once per process, however many builders are built at the same
// time. `build` calls it before it creates any share or handle.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Deleter so `X509Ptr` frees certificates with `X509_free`.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Parses DER bytes as one whole certificate; none when they are anything else.
X509Ptr parse_der(const std::string& der) {
  // `d2i_X509` moves `p` past the bytes it consumed, so a leftover tail shows up as `p != end`.
  // For example, a 900-byte certificate followed by 4 stray bytes leaves `p` at 900 of 904, and
  // the result is dropped.
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != end) cert.reset();
  return cert;
}

// A certificate may authenticate servers unless its extended key usage names neither
// server authentication nor any purpose. An extension that cannot be read counts as none.
bool may_authenticate_servers(const std::string& der) {
  // A parse failure answers true on purpose: `load_os_roots` then rejects the bytes in its
  // `parse_der` step and counts them as unparseable, not as skipped.
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return true;
  int critical = 0;
  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, &critical, nullptr));
  // Null covers both a missing extension and one that does not decode; either way the certificate
  // is allowed.
  if (!usage) return true;
  bool ok = false;
  // One matching entry is enough. A usage list of clientAuth and serverAuth passes; a list of only
  // codeSigning fails.
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
    int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i));
    if (nid == NID_server_auth || nid == NID_anyExtendedKeyUsage) ok = true;
  }
  EXTENDED_KEY_USAGE_free(usage);
  return ok;
}

// Header names compare ASCII letters without case, so "Content-Type" matches "content-type".
bool same_name(std::string_view a, std::string_view b) {
  return eq_ignore_ascii_case(a, b);
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return true;
  }
  return false;
}

// Guards `g_store`. `process_roots` reads it only on its first call, so `install_user_root_store`
// counts only before that.
std::mutex g_store_mutex;
std::shared_ptr<platform::UserRootStore> g_store;

ExtraRoots& process_roots() {
  // The static initializer runs once, even with concurrent callers. It binds the list to whatever
  // store is installed at that moment, or creates the Linux store when none was installed.
  static ExtraRoots* roots = [] {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = platform::make_linux_user_root_store();
    return new ExtraRoots(g_store);  // lives until the process ends
  }();
  return *roots;
}

}  // namespace

// The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view would
// stop at the NUL and check only CR and LF.
bool header_value_ok(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Returns the first header of that name; later duplicates are never seen.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

// Any control character other than tab, or any byte of 127 or above, rejects the whole header
// rather than trimming it.
std::optional<std::string> usable_date_header(const HttpResponse& answer) {
  auto date = answer.header("date");
  if (!date) return std::nullopt;
  for (unsigned char c : *date) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return date;
}

// ---- roots ----

std::vector<std::string> load_os_roots(platform::UserRootStore& store, RootLoadCounts* counts) {
  // When the store cannot be read, the counts reported stay all zero.
  RootLoadCounts c;
  std::vector<std::string> roots;
  auto certificates = store.read_certificates();
  if (!certificates) {
    spdlog::warn("os roots: could not open {} ({}); bundled roots only", store.source_name(),
                 fmt_app_error(certificates.error()));
    if (counts) *counts = c;
    return roots;
  }
  // Usage is checked before parsing, so a certificate that fails both is counted once, as skipped.
  for (const auto& der : *certificates) {
    if (!may_authenticate_servers(der)) {
      ++c.skipped;
      continue;
    }
    if (!parse_der(der)) {
      ++c.unparseable;
      continue;
    }
    roots.push_back(der);
    ++c.loaded;
  }
  spdlog::info("os roots: {} loaded from {}, skipped {} not for server auth, {} unparseable",
               c.loaded, store.source_name(), c.skipped, c.unparseable);
  if (counts) *counts = c;
  return roots;
}

// Every call after the first returns the same vector, read once from `store_`.
const std::vector<std::string>& ExtraRoots::get() {
  std::call_once(once_, [this] { roots_ = load_os_roots(*store_); });
  return roots_;
}

// Replaces the store that `process_roots` will read on its first call; after that call the list is
// fixed.
void install_user_root_store(std::shared_ptr<platform::UserRootStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

// ---- client ----

struct HttpClient::Impl {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  HttpHeaders default_headers;
  std::vector<X509Ptr> roots;
  // Idle seconds after which a pooled connection is no longer reused; copied from the builder, 90
  // by default.
  std::chrono::seconds pool_idle{90};
  // Unset leaves libcurl's own limit on cached connections.
  std::optional<long> pool_max;
  std::optional<std::string> local_address;
  bool follow_redirects = true;

  // DNS answers and TLS sessions are shared by every transfer of the client; libcurl takes
  // the locks below around each use. Connections are not shared this way: libcurl does not
  // support one connection cache in several threads at once.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's lock-data value, so DNS and TLS
  // session users never block each other.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Transfer handles not in use, the most recently used last. Each one keeps the connections
  // of its earlier transfers open for reuse. A transfer takes one out (or makes a new one)
  // and owns it alone until it puts it back, so no two threads ever use one handle, nor the
  // connection cache inside it, at the same time.
  static constexpr std::size_t kIdleHandles = 8;
  mutable std::mutex idle_mutex;
  // Owned by `Impl`; a leased handle is absent from this list until `LeasedHandle` returns it.
  mutable std::vector<CURL*> idle;

  // The idle handles are cleaned up before the share, so no handle outlives the share it may have
  // used.
  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// libcurl calls these around each use of shared data. The access mode is ignored: shared and
// exclusive use take the same mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<const HttpClient::Impl*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<const HttpClient::Impl*>(user)->locks[data].unlock();
}

// Three keep-alive probes (libcurl sets only idle time and interval).
int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int probes = 3;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

// Runs for each TLS context libcurl sets up and adds every parsed root of the client to that
// context's certificate store. It is installed only when the client has roots.
CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* impl = static_cast<const HttpClient::Impl*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& root : impl->roots) (void)X509_STORE_add_cert(store, root.get());
  return CURLE_OK;
}

// Write target of one transfer: the response body, the optional cap, and whether the cap cut the
// body.
struct BodySink {
  std::string* body;
  std::optional<std::size_t> cap;
  bool truncated = false;
};

// Past the cap, keeps what fits and stops the transfer (returning less than was given).
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->cap && sink->body->size() + n > *sink->cap) {
    sink->body->append(data, *sink->cap - sink->body->size());
    sink->truncated = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Receives one header line per call. A status line clears the list so only the final answer's
// headers remain. Lines without a colon, such as the blank end line, are skipped. Example:
// "Content-Type:  text/html\r\n" becomes ("Content-Type", "text/html").
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after a redirect or an interim 100)
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
      s.remove_suffix(1);
    }
    return s;
  };
  headers->emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  return size * count;
}

// A transfer handle taken from the client's idle handles for one request; put back on
// destruction with its options cleared (its open connections, DNS and TLS caches stay).
class LeasedHandle {
 public:
  // Takes the most recently used handle, whose connections are the most likely to still be open,
  // and makes a new one only when none is idle. `curl_easy_init` may return null, which `send`
  // checks.
  explicit LeasedHandle(const HttpClient::Impl& impl) : impl_(impl) {
    {
      std::lock_guard lock(impl_.idle_mutex);
      if (!impl_.idle.empty()) {
        handle_ = impl_.idle.back();
        impl_.idle.pop_back();
      }
    }
    if (!handle_) handle_ = curl_easy_init();
  }
  // When eight handles are already idle, this one is cleaned up and its connections close with it.
  ~LeasedHandle() {
    if (headers_) curl_slist_free_all(headers_);
    if (!handle_) return;
    curl_easy_reset(handle_);  // no option keeps pointing into this request
    {
      std::lock_guard lock(impl_.idle_mutex);
      if (impl_.idle.size() < HttpClient::Impl::kIdleHandles) {
        impl_.idle.push_back(handle_);
        return;
      }
    }
    curl_easy_cleanup(handle_);
  }
  LeasedHandle(const LeasedHandle&) = delete;
  LeasedHandle& operator=(const LeasedHandle&) = delete;

  CURL* get() const { return handle_; }
  curl_slist*& headers() { return headers_; }

 private:
  const HttpClient::Impl& impl_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// A header whose name or value holds a line break would smuggle in lines of its own.
Result<void> check_header_lines(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!header_value_ok(name) || !header_value_ok(value) || name.find(':') != std::string::npos) {
      return fail(
          AppError::other(fmt::format("header \"{}\" holds a line break; the request was not sent",
                                      header_value_ok(name) ? name : std::string("?"))));
    }
  }
  return {};
}

// The connection: shared pool and caches, redirects, the local address, keep-alive, the
// protocols, the extra root certificates and the time limits.
void set_connection_options(CURL* h, const HttpClient::Impl& impl, const HttpRequest& request) {
  // Keeps libcurl from using signals for its timeouts, which matters because transfers run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, impl.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(impl.pool_idle.count()));
  if (impl.pool_max) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, *impl.pool_max);
  if (impl.local_address) {
    // The "host!" prefix makes libcurl read the value as an address rather than an interface name.
    // libcurl copies string options, so the local string may go out of scope.
    const std::string bind = "host!" + *impl.local_address;
    curl_easy_setopt(h, CURLOPT_INTERFACE, bind.c_str());
    const bool v4 = impl.local_address->find(':') == std::string::npos;
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, v4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // 15 s of silence before the first probe, then one probe every 15 s. With the three probes set
  // in `set_socket_options`, a dead peer is noticed about 60 s after the last traffic (15 + 3 ×
  // 15).
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, set_socket_options);
  // The first request may use http or https; redirect targets are narrowed separately below.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.https_redirects_only ? "https" : "http,https");
  if (!impl.roots.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_roots);
    // The option takes a plain `void*`; `add_roots` only reads through a const pointer.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<HttpClient::Impl*>(&impl));
  }
  if (impl.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(impl.connect_timeout->count()));
  }
  // A per-request limit wins over the client's; with neither set, the transfer has no overall
  // limit.
  if (auto limit = request.timeout ? request.timeout : impl.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
}

// Reads a body made of pieces for libcurl, and goes back to any point of it when libcurl
// must send it again (a reused connection that turned out closed).
struct PieceReader {
  // Set by `set_method_and_body`; (`piece`, `offset`) is the next byte to hand to libcurl.
  const std::vector<BodyPiece>* pieces = nullptr;
  std::size_t piece = 0;
  std::size_t offset = 0;

  static std::uint64_t total(const std::vector<BodyPiece>& pieces) {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p.bytes.size();
    return n;
  }
  // Copies across piece boundaries until libcurl's buffer is full or every piece is used;
  // returning 0 at the end tells libcurl the body is over. Example: with pieces of 5 and 10 bytes
  // and room 8, it copies 5, moves to piece 1, copies 3 and leaves offset at 3.
  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* r = static_cast<PieceReader*>(user);
    if (r->piece == 0 && r->offset == 0) trace_step("body read starts");
    const size_t room = size * count;
    size_t done = 0;
    while (done < room && r->piece < r->pieces->size()) {
      const std::string_view bytes = (*r->pieces)[r->piece].bytes;
      const size_t n = std::min(room - done, bytes.size() - r->offset);
      std::memcpy(buffer + done, bytes.data() + r->offset, n);
      done += n;
      r->offset += n;
      if (r->offset == bytes.size()) {
        ++r->piece;
        r->offset = 0;
      }
    }
    if (r->piece == r->pieces->size()) trace_step("body read ends");
    return done;
  }
  // Handles only absolute seeks. It walks over whole pieces, skipping empty ones, and a position
  // on a boundary lands at the start of the next piece. With pieces of 5 and 10: `to` = 7 gives
  // piece 1 at offset 2, `to` = 15 gives the end, and `to` = 16 fails.
  static int seek(void* user, curl_off_t to, int origin) {
    auto* r = static_cast<PieceReader*>(user);
    if (origin != SEEK_SET || to < 0) return CURL_SEEKFUNC_CANTSEEK;
    auto left = static_cast<std::uint64_t>(to);
    r->piece = 0;
    r->offset = 0;
    while (r->piece < r->pieces->size() && left >= (*r->pieces)[r->piece].bytes.size()) {
      left -= (*r->pieces)[r->piece].bytes.size();
      ++r->piece;
    }
    if (r->piece == r->pieces->size() && left > 0) return CURL_SEEKFUNC_FAIL;
    r->offset = static_cast<std::size_t>(left);
    return CURL_SEEKFUNC_OK;
  }
};

// The method, and the body (which the request keeps while the transfer runs); whether the
// request sends a body.
bool set_method_and_body(CURL* h, const HttpRequest& request, PieceReader& reader) {
  const std::string& method = request.method;
  const bool pieces = !request.body_pieces.empty();
  const bool with_body =
      pieces || !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && !with_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (with_body && pieces) {
      reader.pieces = &request.body_pieces;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(PieceReader::total(request.body_pieces)));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &PieceReader::read);
      curl_easy_setopt(h, CURLOPT_READDATA, &reader);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &PieceReader::seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
    } else if (with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  return with_body;
}

// The request's own headers, then the client's defaults it does not override. libcurl's own
// Accept stays unless one is given; its form content type and Expect are removed.
void set_header_lines(LeasedHandle& easy, const HttpClient::Impl& impl, const HttpHeaders& headers,
                      bool with_body) {
  auto add = [&](const std::string& line) {
    easy.headers() = curl_slist_append(easy.headers(), line.c_str());
  };
  for (const auto& [name, value] : headers) add(name + ": " + value);
  for (const auto& [name, value] : impl.default_headers) {
    if (!has_header(headers, name)) add(name + ": " + value);
  }
  HttpHeaders all = headers;
  all.insert(all.end(), impl.default_headers.begin(), impl.default_headers.end());
  if (with_body && !has_header(all, "content-type")) add("Content-Type:");
  add("Expect:");
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, easy.headers());
}

}  // namespace

// Headers are checked before any handle is leased, so a refused request costs nothing. `easy` is
// declared after the buffers and is destroyed first, which resets the handle before they go away.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const Impl& impl = *impl_;
  if (auto headers_ok = check_header_lines(request.headers); !headers_ok) {
    return fail(headers_ok.error());
  }
  // The buffers outlive the handle's use: it is put back after them.
  char error_text[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  PieceReader reader;
  LeasedHandle easy(impl);
  if (!easy.get()) return fail(AppError::http("could not create a transfer handle"));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  set_connection_options(h, impl, request);
  const bool with_body = set_method_and_body(h, request, reader);
  set_header_lines(easy, impl, request.headers, with_body);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  BodySink sink{&response.body, request.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  trace_step("http perform");
  CURLcode code = curl_easy_perform(h);
  trace_step("http done");
  response.truncated = sink.truncated;
  // A write error caused by the body cap counts as success. Every other failure uses libcurl's
  // detailed error text when it filled the buffer, and its generic text for the code otherwise.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.truncated)) {
    return fail(AppError::http(error_text[0] ? std::string(error_text)
                                             : std::string(curl_easy_strerror(code))));
  }
  // The status is that of the final answer after redirects.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// The client and the request move into the task, so they stay alive while the coroutine is
// suspended. The client copy shares the same `Impl`.
asio::awaitable<Result<HttpResponse>> send_async(Runtime& runtime, HttpClient client,
                                                 HttpRequest request) {
  return await_blocking(runtime, [client = std::move(client), request = std::move(request)]() {
    return client.send(request);
  });
}

// ---- builder ----

HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  connect_timeout_ = limit;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
  default_headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
HttpClientBuilder& HttpClientBuilder::add_root_certificate(std::string der) {
  roots_.push_back(std::move(der));
  return *this;
}
HttpClientBuilder& HttpClientBuilder::pool_idle_timeout(std::chrono::seconds limit) {
  pool_idle_ = limit;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::pool_max_connections(long count) {
  pool_max_ = count;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::local_address(std::string ip) {
  local_address_ = std::move(ip);
  return *this;
}

HttpClientBuilder& HttpClientBuilder::no_redirects() {
  follow_redirects_ = false;
  return *this;
}

// Default headers are checked only for CR, LF and NUL. The first root that does not parse fails
// the whole build. The share's user data is `impl.get()`, which stays stable because every client
// copy shares that `Impl`. Only DNS and TLS sessions are shared; connections stay in each handle.
Result<HttpClient> HttpClientBuilder::build() const {
  init_curl_once();
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->connect_timeout = connect_timeout_;
  impl->timeout = timeout_;
  impl->pool_idle = pool_idle_;
  impl->pool_max = pool_max_;
  impl->local_address = local_address_;
  impl->follow_redirects = follow_redirects_;
  for (const auto& [name, value] : default_headers_) {
    if (!header_value_ok(name) || !header_value_ok(value)) {
      return fail(AppError::other(fmt::format("default header \"{}\" holds a line break",
                                              header_value_ok(name) ? name : std::string("?"))));
    }
  }
  impl->default_headers = default_headers_;
  for (const auto& der : roots_) {
    auto cert = parse_der(der);
    if (!cert) return fail(AppError::http("an added root certificate does not parse"));
    impl->roots.push_back(std::move(cert));
  }
  impl->share = curl_share_init();
  if (!impl->share) return fail(AppError::http("could not create a shared DNS and TLS cache"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClient(std::move(impl));
}

// The first call anywhere in the process loads the extra roots; later builders reuse that list.
HttpClientBuilder http_client_builder() {
  HttpClientBuilder builder;
  for (const auto& der : process_roots().get()) builder.add_root_certificate(der);
  return builder;
}

}  // namespace sorv_lib
