/*
 * Runs a loopback listener on a port the kernel chooses, with an acceptor thread that gives each
 * connection the next scripted action and a thread of its own. Forwarded connections are relayed
 * to target_port_ in both directions, and what the client sent is appended to that connection's
 * slot in sent_. Every thread polls the read end of the wake_ pipe, so closing its write end in
 * the destructor wakes and ends all of them before the sockets close. sent_ and script_ are shared
 * under mutex_; threads_ is touched only by the acceptor, and by the destructor after the acceptor
 * is joined.
 */
#include "support/faulty_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sorv_test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits for `fd` to be readable; false when the front is stopping.
bool readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(fds, 2, -1) <= 0) return false;
  // Readiness of the stop pipe wins over readiness of fd, so a stopping front reports false even
  // when data is waiting.
  return !(fds[1].revents & (POLLIN | POLLHUP)) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

FaultyFront::FaultyFront(int target_port) : target_port_(target_port) {
  if (::pipe(wake_) != 0) throw std::runtime_error("faulty front: pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port; getsockname below reads it back into port_.
  sockaddr_in a = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("faulty front: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultyFront::~FaultyFront() {
  ::close(wake_[1]);  // every poll sees the hang-up
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
}

void FaultyFront::script(std::vector<Action> actions) {
  std::lock_guard lock(mutex_);
  // Replaces whatever was left of an earlier script.
  script_.assign(actions.begin(), actions.end());
}

std::string FaultyFront::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void FaultyFront::accept_loop() {
  while (readable(listener_, wake_[0])) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    ++accepted_;
    Action action = Action::Forward;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (!script_.empty()) {
        action = script_.front();
        script_.pop_front();
      }
      // Every accepted connection gets a slot, so indexes follow accept order; the slots of reset
      // or closed connections stay empty.
      index = sent_.size();
      sent_.emplace_back();
    }
    threads_.emplace_back([this, client, action, index] { serve(client, action, index); });
  }
}

std::vector<std::string> FaultyFront::client_bytes() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FaultyFront::serve(int client, Action action, std::size_t index) {
  if (action != Action::Forward) {
    // Read up to the end of the request head, so the client has committed to its request.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(client, wake_[0])) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (action == Action::Reset) {
      // Turning linger on with a zero timeout makes close send RST instead of FIN.
      linger hard{1, 0};  // close with RST instead of FIN
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(client);
    return;
  }
  int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(target_port_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(upstream);
    ::close(client);
    return;
  }
  char buf[65536];
  bool open = true;
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || (fds[2].revents & (POLLIN | POLLHUP))) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = fds[i].fd;
      const int to = from == client ? upstream : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // End of stream or an error on either side ends the relay for both sides.
      if (n <= 0) {
        open = false;
        break;
      }
      if (from == client) {
        std::lock_guard lock(mutex_);
        sent_[index].append(buf, static_cast<std::size_t>(n));
      }
      for (ssize_t sent = 0; sent < n;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          open = false;
          break;
        }
        sent += m;
      }
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace sorv_test
