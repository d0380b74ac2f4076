/*
 * Serves sign-in callbacks from one thread with poll: each accepted socket becomes a Connection
 * that moves from Reading through Waiting and Writing to Done. On every turn, run rebuilds the
 * poll set from the wake pipe, the listener and the open connections, and advances each
 * connection. take_request parses the head, checks Content-Length against the limits and hands the
 * whole request to the handler. advance then asks the handler's returned poll on each turn until
 * it yields an answer or the answer wait runs out. stop writes one byte to the wake pipe so that a
 * blocked poll returns.
 */
#include "cloud/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::cloud {

namespace {

using Clock = std::chrono::steady_clock;

// Any status not listed is sent with the phrase "Unknown".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Only spaces and tabs are stripped, so "  text/plain\t" after a colon gives "text/plain".
std::string trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The request line and the headers; false when they do not read as HTTP/1.x.
bool parse_head(std::string_view head, CallbackRequest& out) {
  // With no CRLF in the head, line_end is npos and the whole head is the request line, with no
  // headers.
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first = line.find(' ');
  // The target lies between the first and the last space, so "GET /cb?x=1 HTTP/1.1" gives "GET"
  // and "/cb?x=1"; a line with a single space has first == last and is refused.
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return false;
  out.method = std::string(line.substr(0, first));
  out.target = std::string(line.substr(first + 1, last - first - 1));
  if (!line.substr(last + 1).starts_with("HTTP/1.") || out.method.empty() || out.target.empty()) {
    return false;
  }
  // Each pass drops the previous line and its CRLF. The head ends before the blank line, so the
  // last header has no CRLF after it, line_end becomes npos and the loop stops.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    if (line.empty()) continue;
    auto colon = line.find(':');
    // A header line without a colon, or with an empty name, makes the whole head unreadable, and
    // take_request answers that with 400.
    if (colon == std::string_view::npos || colon == 0) return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             trim_spaces(line.substr(colon + 1)));
  }
  return true;
}

std::string serialize(const CallbackAnswer& answer,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", answer.status, reason(answer.status));
  // A 204 carries neither Content-Length nor a body; every other status states its exact body
  // length.
  if (answer.status != 204) out += fmt::format("Content-Length: {}\r\n", answer.body.size());
  // The server's extra headers go before the handler's, and both are written when a name repeats.
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (answer.status != 204) out += answer.body;
  return out;
}

CallbackAnswer plain(int status) {
  CallbackAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "text/plain"}};
  return answer;
}

}  // namespace

// A linear scan that lowercases both names for each comparison; the first match wins, so a
// repeated header yields its first value.
std::string CallbackRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lowercase(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lowercase(key) == wanted) return value;
  }
  return "";
}

// One accepted socket and its progress. It owns the descriptor and closes it on destruction or
// when another connection is moved over it, so the vector can erase and reallocate without leaking
// or double-closing.
struct CallbackServer::Connection {
  enum class Phase { Reading, Waiting, Writing, Done };

  Connection(int socket, Clock::time_point now, Clock::time_point read_by)
      : fd(socket), accepted(now), deadline(read_by) {}
  // The members start at their defaults (fd -1), so the assignment's close_fd closes nothing;
  // other is left with fd -1 so that its destructor closes nothing either.
  Connection(Connection&& other) noexcept { *this = std::move(other); }
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close_fd();
      fd = std::exchange(other.fd, -1);
      accepted = other.accepted;
      deadline = other.deadline;
      phase = other.phase;
      in = std::move(other.in);
      out = std::move(other.out);
      sent = other.sent;
      answer = std::move(other.answer);
    }
    return *this;
  }
  ~Connection() { close_fd(); }
  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fd = -1;
  Clock::time_point accepted;
  // The time the current phase must end by: the request deadline while Reading, the answer wait
  // while Waiting, the write deadline while Writing.
  Clock::time_point deadline;
  Phase phase = Phase::Reading;
  std::string in;
  std::string out;
  // Bytes of out already sent; write_some resumes from here after a would-block.
  std::size_t sent = 0;
  AnswerPoll answer;
};

CallbackServer::CallbackServer(Handler handler,
                               std::vector<std::pair<std::string, std::string>> extra_headers,
                               CallbackServerLimits limits)
    : handler_(std::move(handler)), extra_headers_(std::move(extra_headers)), limits_(limits) {
  // When the pipe fails, both ends are -1 and run refuses to start, since stop could not wake a
  // blocked poll.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

CallbackServer::~CallbackServer() {
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool CallbackServer::bind(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only dotted IPv4 text converts; anything else returns false with errno EINVAL.
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved across close so that the caller sees the bind or listen failure.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  listener_ = fd;
  return true;
}

void CallbackServer::stop() {
  stopping_.store(true);
  // The write result is discarded; the pipe is non-blocking, so a full pipe makes the write fail
  // instead of block.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void CallbackServer::accept_all(std::vector<Connection>& open) {
  while (true) {
    // Accepts until the non-blocking listener has nothing pending.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
    // New connections are appended, so the first Reading connection in the vector is the earliest
    // accepted one still reading. When none is reading, the new socket is closed instead.
    if (open.size() >= limits_.max_connections) {
      // Full: the connection that has been reading longest makes room.
      auto oldest = std::find_if(open.begin(), open.end(), [](const Connection& c) {
        return c.phase == Connection::Phase::Reading;
      });
      if (oldest == open.end()) {
        ::close(fd);
        continue;
      }
      open.erase(oldest);
    }
    const auto now = Clock::now();
    open.emplace_back(fd, now, now + limits_.request_deadline);
  }
}

bool CallbackServer::run() {
  if (listener_ < 0 || wake_[0] < 0) return false;
  running_.store(true);
  std::vector<Connection> open;
  bool listener_ok = true;
  while (!stopping_.load()) {
    // Slots 0 and 1 are the wake pipe and the listener, so connection i's result is at fds[i + 2];
    // the set is rebuilt each turn because phases and the open list change.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& c : open) fds.push_back({c.fd, poll_events(c), 0});
    const auto timeout = poll_timeout(open, Clock::now());
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    // EINTR counts as an ordinary wake-up; any other poll error ends run with false.
    if (ready < 0 && errno != EINTR) {
      listener_ok = false;
      break;
    }
    // The pipe is drained so that a past stop does not keep poll returning at once; the loop
    // condition then reads stopping_.
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      listener_ok = false;
      break;
    }
    const auto now = Clock::now();
    // Every connection advances each turn, even without events, so handler answers and deadlines
    // are checked on time.
    for (std::size_t i = 0; i < open.size(); ++i) advance(open[i], fds[i + 2].revents, now);
    std::erase_if(open, [](const Connection& c) { return c.phase == Connection::Phase::Done; });
    // Accepting comes after advancing, because fds has no slots for the new connections in this
    // turn.
    if (fds[1].revents & POLLIN) accept_all(open);
  }
  // Clearing the vector closes every remaining socket through the Connection destructor.
  open.clear();
  running_.store(false);
  return listener_ok;
}

short CallbackServer::poll_events(const Connection& c) {
  if (c.phase == Connection::Phase::Reading) return POLLIN;
  if (c.phase == Connection::Phase::Writing) return POLLOUT;
  return 0;
}

std::chrono::milliseconds CallbackServer::poll_timeout(const std::vector<Connection>& open,
                                                       Instant now) {
  // With no connection open only the listener or a stop can wake the thread.
  if (open.empty()) return std::chrono::milliseconds(-1);
  auto timeout = std::chrono::milliseconds(1000);
  for (const auto& c : open) {
    // A handler's answer is polled for every few milliseconds.
    if (c.phase == Connection::Phase::Waiting) {
      timeout = std::min(timeout, std::chrono::milliseconds(5));
    }
    // Rounding up keeps poll from waking just before a deadline: 2.3 ms left gives 3 ms. A
    // deadline already past clamps to 0, so poll returns at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
    timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
  }
  return timeout;
}

void CallbackServer::advance(Connection& c, short revents, Instant now) {
  // Reading happens only on an event; a connection that becomes Waiting or Writing here continues
  // below in the same turn.
  if (c.phase == Connection::Phase::Reading && revents) read_some(c, now);
  if (c.phase == Connection::Phase::Waiting) {
    // The handler's poll is asked each turn. An answer, or a 503 once the answer wait has passed,
    // fills out and moves to Writing with a fresh write deadline.
    if (auto answer = c.answer()) {
      c.out = serialize(*answer, extra_headers_);
    } else if (now >= c.deadline) {
      c.out = serialize(plain(503), extra_headers_);
    }
    if (!c.out.empty()) {
      c.phase = Connection::Phase::Writing;
      c.deadline = now + limits_.write_deadline;
    }
  }
  if (c.phase == Connection::Phase::Writing) write_some(c);
  // A request (or an answer) not through by its deadline ends the connection.
  if (c.phase != Connection::Phase::Waiting && now >= c.deadline) {
    c.phase = Connection::Phase::Done;
  }
}

void CallbackServer::read_some(Connection& c, Instant now) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      c.in.append(buffer, static_cast<std::size_t>(n));
      // Reading stops once more arrives than a head, a body and the blank line can fill, which
      // bounds memory; take_request then judges what is buffered.
      if (c.in.size() > limits_.max_head + limits_.max_body + 4) break;
      continue;
    }
    // recv returning 0 is the peer's close; any error other than no data yet or an interruption
    // also ends the connection.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.phase = Connection::Phase::Done;  // the peer went away
      return;
    }
    if (errno == EINTR) continue;
    break;
  }
  take_request(c, now);
}

void CallbackServer::take_request(Connection& c, Instant now) {
  auto head_end = c.in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    // An unfinished head already past max_head can never fit, so the connection ends without an
    // answer.
    if (c.in.size() > limits_.max_head) c.phase = Connection::Phase::Done;
    return;
  }
  auto answer_now = [&](int status) {
    c.out = serialize(plain(status), extra_headers_);
    c.phase = Connection::Phase::Writing;
    c.deadline = now + limits_.write_deadline;
  };
  CallbackRequest request;
  if (head_end > limits_.max_head ||
      !parse_head(std::string_view(c.in).substr(0, head_end), request)) {
    answer_now(400);
    return;
  }
  // Any Transfer-Encoding, chunked included, is refused; only bodies sized by Content-Length are
  // read.
  if (!request.header("Transfer-Encoding").empty()) {
    answer_now(400);
    return;
  }
  std::size_t length = 0;
  if (auto text = request.header("Content-Length"); !text.empty()) {
    // The whole value must parse: "12abc", a sign, or a number too large for size_t gives 400.
    // Without Content-Length the body is empty.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) {
      answer_now(400);
      return;
    }
  }
  // An oversized length is refused before the body arrives: with max_body 65536, a length of 65537
  // gets 413.
  if (length > limits_.max_body) {
    answer_now(413);
    return;
  }
  const std::size_t body_start = head_end + 4;
  // The request waits for the rest; the next read calls take_request again and parses the head
  // anew.
  if (c.in.size() < body_start + length) return;  // more to come
  request.body = c.in.substr(body_start, length);
  // Any bytes past the body are dropped with the buffer, since each connection serves one request.
  c.in.clear();
  c.answer = handler_(std::move(request));
  c.phase = Connection::Phase::Waiting;
  c.deadline = now + limits_.answer_wait;
}

void CallbackServer::write_some(Connection& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the send error ends the
    // connection instead.
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.phase = Connection::Phase::Done;
    return;
  }
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::Done;
}

}  // namespace sorv_lib::cloud
