// The single-instance lock and hand-over over a lock file and a Unix socket.
//
// The lock decides who is first: flock() is atomic and dies with its holder, so there is no
// stale-socket guesswork. The holder alone replaces a socket file left by an ended run. A later
// start never waits without a bound: connect, write and read all run against one deadline.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace sorv_lib::platform {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Closes a file descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr char kRequest[] = "focus\n";
constexpr char kAnswer[] = "ok\n";

bool fill_address(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The user of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
  return peer.uid;
}

// "/tmp/<identifier>-<uid>", made 0700 when missing. Another user may have made the name
// first: anything but a real folder of this user is refused, and ours is kept at 0700.
Result<fs::path> private_folder(const std::string& identifier) {
  const uid_t uid = ::getuid();
  const std::string path = fmt::format("/tmp/{}-{}", identifier, uid);
  if (::mkdir(path.c_str(), 0700) == 0) {
    ::chmod(path.c_str(), 0700);  // whatever the umask left
  } else if (errno != EEXIST) {
    return fail(AppError::io_errno("instance folder " + path, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(AppError::io_errno("instance folder " + path, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return fail(AppError::other(fmt::format(
        "the instance folder {} is not this user's own (owner uid {})", path, st.st_uid)));
  }
  // Our own folder left wider by hand: narrow it.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return fail(AppError::io_errno("instance folder " + path, errno));
  }
  return fs::path(path);
}

int ms_until(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class Asked { Answered, NoListener, Silent, OtherUser };

// One request to the running instance, bounded by `deadline`.
Asked ask_to_show(const std::string& socket_path, SteadyClock::time_point deadline) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return Asked::NoListener;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Asked::NoListener;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog: the listener takes no connections (stopped or hung).
    return errno == EAGAIN ? Asked::Silent : Asked::NoListener;
  }
  // Only a process of our own user may stand for the first instance.
  if (peer_user(fd.get()) != ::getuid()) return Asked::OtherUser;
  // The first instance answers as soon as it accepts and may have closed before our request
  // went out (EPIPE): its answer is still ours to read.
  if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0 && errno != EPIPE) {
    return Asked::NoListener;
  }
  char answer[sizeof kAnswer] = {};
  std::size_t got = 0;
  while (got < sizeof kAnswer - 1) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Asked::Silent;
    const ssize_t n = ::read(fd.get(), answer + got, sizeof kAnswer - 1 - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Asked::NoListener;  // closed without an answer: refused or ending
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(answer, kAnswer, sizeof kAnswer - 1) == 0 ? Asked::Answered
                                                               : Asked::NoListener;
}

// Reads the one request of a later start, waiting at most a second for it.
bool read_request(int fd) {
  char request[sizeof kRequest] = {};
  std::size_t got = 0;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
  while (got < sizeof kRequest - 1) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, request + got, sizeof kRequest - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(request, kRequest, sizeof kRequest - 1) == 0;
}

}  // namespace

struct InstanceClaim::State {
  Fd lock;
  Fd listener;
  std::string socket_path;
  Fd wake_read;  // a byte here ends the serving thread
  Fd wake_write;
  std::thread server;
};

InstanceClaim::InstanceClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceClaim::~InstanceClaim() {
  release();
}

void InstanceClaim::serve(std::function<void()> on_request) {
  if (!state_ || state_->server.joinable()) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    spdlog::error("single instance: cannot serve: {}", std::strerror(errno));
    return;
  }
  state_->wake_read = Fd(pipe_fds[0]);
  state_->wake_write = Fd(pipe_fds[1]);
  const int listener = state_->listener.get();
  const int wake = state_->wake_read.get();
  state_->server = std::thread([listener, wake, on_request = std::move(on_request)] {
    pthread_setname_np(pthread_self(), "sorv-instance");
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      if (peer_user(client.get()) != ::getuid()) {
        spdlog::warn("single-instance request from another user refused");
        continue;
      }
      // The request is read before the answer: closing first could fail the caller's write,
      // and it would ask again.
      if (!read_request(client.get())) continue;
      (void)::send(client.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      client.reset();
      if (on_request) on_request();
    }
  });
}

void InstanceClaim::release() {
  if (!state_) return;
  if (state_->server.joinable()) {
    const char stop = 1;
    (void)::write(state_->wake_write.get(), &stop, 1);
    state_->server.join();
  }
  if (state_->listener.valid()) {
    state_->listener.reset();
    ::unlink(state_->socket_path.c_str());
  }
  state_.reset();  // closes the lock last
}

Result<fs::path> instance_folder(const InstanceOptions& options) {
  if (options.folder) return *options.folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return fs::path(runtime);
  return private_folder(options.identifier);
}

Result<InstanceStart> claim_single_instance(const InstanceOptions& options) {
  auto folder = instance_folder(options);
  if (!folder) return fail(folder.error());
  const std::string lock_path = (*folder / (options.identifier + ".lock")).string();
  const std::string socket_path = (*folder / (options.identifier + ".sock")).string();
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) {
    return fail(AppError::other("instance socket path too long: " + socket_path));
  }
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return fail(AppError::io_errno("instance lock " + lock_path, errno));

  const auto deadline = SteadyClock::now() + options.hand_over_timeout;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First: a socket file left here belongs to an ended run.
      ::unlink(socket_path.c_str());
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener.valid()) return fail(AppError::io_errno("instance socket", errno));
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(listener.get(), 8) != 0) {
        return fail(AppError::io_errno("instance socket " + socket_path, errno));
      }
      auto state = std::make_unique<InstanceClaim::State>();
      state->lock = std::move(lock);
      state->listener = std::move(listener);
      state->socket_path = socket_path;
      return InstanceStart(std::make_unique<InstanceClaim>(std::move(state)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(AppError::io_errno("instance lock " + lock_path, errno));
    }
    // Another start holds the lock; it may not be listening yet.
    switch (ask_to_show(socket_path, deadline)) {
      case Asked::Answered:
        return InstanceStart(HandOver::Answered);
      case Asked::OtherUser:
        return fail(AppError::other(
            fmt::format("the instance socket {} belongs to another user", socket_path)));
      case Asked::NoListener:
      case Asked::Silent:
        break;
    }
    if (SteadyClock::now() >= deadline) return InstanceStart(HandOver::NoAnswer);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(20), std::chrono::milliseconds(ms_until(deadline))));
  }
}

}  // namespace sorv_lib::platform
