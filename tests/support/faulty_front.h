// A TCP port on 127.0.0.1 in front of a stand-in server that breaks connections on cue:
// each accepted connection takes the next scripted action (reset it once the request head
// has arrived, or close it without a word), and once the script is used up the connection
// is relayed to the stand-in. Counts the connections it accepted and keeps what the clients
// sent on forwarded connections, byte for byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorv_test {

class FaultyFront {
 public:
  enum class Action { Reset, Close, Forward };

  explicit FaultyFront(int target_port);
  ~FaultyFront();
  FaultyFront(const FaultyFront&) = delete;
  FaultyFront& operator=(const FaultyFront&) = delete;

  // Actions for the next connections, in order.
  void script(std::vector<Action> actions);
  std::string url() const;  // "http://127.0.0.1:PORT"
  int connections() const { return accepted_.load(); }
  // The bytes each forwarded connection's client sent, in the order the connections came.
  std::vector<std::string> client_bytes() const;

 private:
  void accept_loop();
  void serve(int client, Action action, std::size_t index);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // closing the write end tells every thread to stop
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::deque<Action> script_;
  std::vector<std::string> sent_;  // by connection, under mutex_
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace sorv_test
