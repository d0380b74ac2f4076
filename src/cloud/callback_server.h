// The sign-in callback's HTTP server: one thread, no thread per connection. It listens on a
// loopback address, reads each connection's request (request line, headers and a body of at
// most `max_body` bytes) within a whole-request deadline, hands the complete request to the
// handler and writes its answer, one request per connection. A connection that is slow or
// silent is closed at its deadline and never holds up the others, so the browser's hand-off
// is answered while any number of idle or dribbling connections are open.
//
// `run` blocks the calling thread until `stop` (from any thread) or a listener failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv_lib::cloud {

struct CallbackRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without letter case; empty when absent.
  std::string header(std::string_view name) const;
};

struct CallbackAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
};

struct CallbackServerLimits {
  std::chrono::milliseconds request_deadline{2000};  // from accepting to the last body byte
  std::chrono::milliseconds answer_wait{60000};      // for the handler's answer (then 503)
  std::chrono::milliseconds write_deadline{2000};
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 64 * 1024;   // larger bodies get 413
  std::size_t max_connections = 512;  // beyond that the oldest unread connection is dropped
};

class CallbackServer {
 public:
  // Takes a complete request and answers with a poll for its answer: none while the answer is
  // not ready. Both run on the server's thread and must not block.
  using AnswerPoll = std::function<std::optional<CallbackAnswer>()>;
  using Handler = std::function<AnswerPoll(CallbackRequest)>;

  CallbackServer(Handler handler, std::vector<std::pair<std::string, std::string>> extra_headers,
                 CallbackServerLimits limits = {});
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Binds and listens on the IPv4 address; false with errno set on failure.
  bool bind(const std::string& ip, std::uint16_t port);
  // Serves until `stop`; false when the listener failed.
  bool run();
  bool is_running() const { return running_.load(); }
  void stop();

 private:
  struct Connection;
  using Instant = std::chrono::steady_clock::time_point;
  void accept_all(std::vector<Connection>& open);
  // What the poll waits for on a connection in its phase.
  static short poll_events(const Connection& c);
  // None (-1) while no connection is open; else up to a second, no later than the nearest
  // deadline, and a few milliseconds while a handler's answer is awaited.
  static std::chrono::milliseconds poll_timeout(const std::vector<Connection>& open, Instant now);
  // One turn of a connection: read, collect the handler's answer, write, end at its deadline.
  void advance(Connection& c, short revents, Instant now);
  // Reads what arrived; once the request is whole, hands it over.
  void read_some(Connection& c, Instant now);
  // The request in what was read so far: handed to the handler when whole, refused when bad.
  void take_request(Connection& c, Instant now);
  void write_some(Connection& c);

  Handler handler_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  CallbackServerLimits limits_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace sorv_lib::cloud
