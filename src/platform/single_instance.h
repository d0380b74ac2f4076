// The single-instance rule of the desktop program. The first start holds an exclusive lock on
// "<identifier>.lock" for its whole life and listens on "<identifier>.sock" beside it; a later
// start finds the lock taken, asks the holder to show its main window and ends. Both files lie
// in $XDG_RUNTIME_DIR, else in a folder of our own, "/tmp/<identifier>-<uid>", which must belong
// to this user and be private (0700): a folder of that name made by anyone else is refused.
// Either side talks only to a process of the same user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ground/error.h"

namespace sorv_lib::platform {

struct InstanceOptions {
  std::string identifier;  // names the lock, the socket and the private folder
  // The folder of the lock and the socket; none: $XDG_RUNTIME_DIR, else the private folder.
  std::optional<std::filesystem::path> folder;
  // How long a later start waits, in all, for the running one to answer.
  std::chrono::milliseconds hand_over_timeout{2000};
};

// What a later start got from the running one.
enum class HandOver {
  Answered,  // it took the request to show its main window
  NoAnswer,  // it holds the lock but did not answer in time (stopped or hung)
};

// The first instance's claim: the held lock and the listening socket. Destroying it stops
// serving, removes the socket file and frees the lock. Not for concurrent use.
class InstanceClaim {
 public:
  struct State;
  explicit InstanceClaim(std::unique_ptr<State> state);
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;
  ~InstanceClaim();

  // Answers later starts on the thread "sorv-instance": a request of a process of this user is
  // acknowledged at once, then `on_request` runs on that thread; others are refused. Call once.
  void serve(std::function<void()> on_request);
  // What the destructor does, early: before the process replaces its image, for instance.
  void release();

 private:
  std::unique_ptr<State> state_;
};

using InstanceStart = std::variant<std::unique_ptr<InstanceClaim>, HandOver>;

// Claims the first instance, or hands over to the running one within the time-out. Errors:
// the folder is not private to this user, the lock or socket is held by another user, a path
// too long for a socket, or a failed system call.
Result<InstanceStart> claim_single_instance(const InstanceOptions& options);

// The folder of the lock and the socket; the private folder is created (0700) when missing.
Result<std::filesystem::path> instance_folder(const InstanceOptions& options);

}  // namespace sorv_lib::platform
