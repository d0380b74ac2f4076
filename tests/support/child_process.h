// A program started by a test: its standard output read line by line, stopped (by its
// process id) when the object goes.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sorv_test {

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up on the PATH) with its arguments; standard error is kept.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The next line of standard output (without its line break); none at the end of the
  // output or when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Reads lines until one starts with `prefix`; returns it.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds limit);
  // Waits for the program to end by itself; its wait status, or none when `limit` passes
  // first (the program then runs on).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Stops the program (SIGTERM, then SIGKILL) and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Polls `done` every 20 ms until it is true or `limit` passes; its last answer.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec pause {
      0, 20'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

}  // namespace sorv_test
