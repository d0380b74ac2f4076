// The browser sign-in hand-off. `start_signin` picks a free port, starts a small HTTP server
// on 127.0.0.1 at it, starts the thread "sorv-signin-loopback" and opens the product's sign-in
// page in the default browser with the callback address "http://127.0.0.1:{port}/cb/{state}".
// The web page hands the tokens back to that address, by navigating to it with the tokens in
// the query or by posting them as JSON; the thread checks the request (Host, path with the
// attempt's one-time state, for a post also Origin, Content-Type and size), has the auth
// service confirm the token's e-mail, stores the tokens as the session, tells the pages and
// raises the main window. A later `start_signin` or `cancel_signin` retires the attempt.
//
// The commands run on the event-loop thread; the attempt's thread is the only reader of its
// server's requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud.h"
#include "ground/error.h"

namespace sorv_lib::cloud {

enum class SigninPage { Signin, Create };
enum class SigninProvider { Google, Microsoft, Apple };

// "google", "microsoft", "apple".
const char* provider_name(SigninProvider provider);

// The address the browser opens: the web origin, the page's path by UI language ("es" gets
// the Spanish pages), "cb=" and the percent-encoded callback address, and the provider.
std::string signin_url(std::string_view web_origin, SigninPage page,
                       std::optional<SigninProvider> provider, std::string_view ui_language,
                       std::string_view callback);

// ---- the port ----

enum class Transport { Tcp, Udp };
enum class Family { V6, V4 };

// Binding probes on the wildcard addresses. Real sockets by default; tests inject their own.
class PortProbe {
 public:
  virtual ~PortProbe() = default;
  // 0 when a socket of that kind could be bound to the port (and was closed at once), else
  // the errno of the failure.
  virtual int bind_error(Transport transport, Family family, std::uint16_t port) = 0;
  // The port the system assigns to a TCP listener bound to port 0 (closed at once); none
  // when that fails.
  virtual std::optional<std::uint16_t> assigned_tcp_port(Family family) = 0;
};
std::shared_ptr<PortProbe> make_socket_port_probe();

// A port no socket holds: TCP and UDP on both wildcard addresses. On a machine without IPv6
// (the IPv6 bind fails with EAFNOSUPPORT or EADDRNOTAVAIL) the IPv6 probes count as free.
bool port_is_free(PortProbe& probe, std::uint16_t port);
// One uniform draw from 15000 to 24999 out of 32-bit random values (rejection sampling).
std::uint16_t draw_port(const std::function<std::uint32_t()>& random32);
// Ten random draws, then ten ports the system assigns; none when no port was free.
std::optional<std::uint16_t> pick_signin_port(PortProbe& probe,
                                              const std::function<std::uint32_t()>& random32);
// 32 bits from the cryptographically strong generator.
std::uint32_t strong_random32();

// ---- the pages the browser gets ----

// The success page and the failure page in the UI language ("es", "fr", "de", "pt", "ja";
// anything else English).
std::string signin_success_page(std::string_view ui_language);
std::string signin_failure_page(std::string_view ui_language);

// ---- the commands ----

// The body of `start_signin`: null once the browser was asked to open the page, or one of
// "no free port for sign-in loopback", "bind loopback {}: {}", "spawn signin thread: {}",
// "open browser: {}". When the browser cannot be opened, the attempt keeps waiting and the
// event "sorv:signin-address" carries the page's address, for the user to open by hand.
Result<void> start_signin(Cloud& cloud, SigninPage page, std::optional<SigninProvider> provider);
// The body of `cancel_signin`: retires the pending attempt, if any.
void cancel_signin(Cloud& cloud);

// One request as the attempt's thread sees it.
struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;
  std::string origin;
  std::string content_type;
  std::string body;
};
struct LoopbackReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One attempt: the requests its server received and not yet answered, handed from the
// server's threads to the attempt's thread. Thread-safe.
struct SigninAttempt {
  // Queues a request; the future gets the answer, or the failure page once the attempt ended.
  std::future<LoopbackReply> deliver(LoopbackRequest request);
  // The next request, waiting at most `wait`; none on timeout or when woken.
  struct Pending {
    LoopbackRequest request;
    std::promise<LoopbackReply> reply;
  };
  std::optional<Pending> next(std::chrono::milliseconds wait);
  // Interrupts a wait (the generation moved on).
  void wake();
  // The attempt ended: every queued and later request gets `fallback`.
  void close(const LoopbackReply& fallback);
  bool finished() const;
  // The server stopped on its own (not by close).
  void server_failed(std::string why);
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  bool woken_ = false;
  bool closed_ = false;
  LoopbackReply fallback_;
  std::optional<std::string> failure_;
};

}  // namespace sorv_lib::cloud
