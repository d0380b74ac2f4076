// A sign-in attempt's queue of loopback requests, apart from the loopback server itself, so
// that code which only wakes or checks an attempt does not bring the HTTP server library in.
#include <mutex>

#include "cloud/signin.h"

namespace sorv_lib::cloud {

std::future<LoopbackReply> SigninAttempt::deliver(LoopbackRequest request) {
  std::promise<LoopbackReply> promise;
  auto future = promise.get_future();
  std::lock_guard lock(mutex_);
  if (closed_) {
    promise.set_value(fallback_);
    return future;
  }
  queue_.push_back(Pending{std::move(request), std::move(promise)});
  changed_.notify_all();
  return future;
}

std::optional<SigninAttempt::Pending> SigninAttempt::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !queue_.empty() || woken_ || failure_; });
  woken_ = false;
  if (queue_.empty()) return std::nullopt;
  Pending out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void SigninAttempt::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

void SigninAttempt::close(const LoopbackReply& fallback) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  fallback_ = fallback;
  for (auto& pending : queue_) pending.reply.set_value(fallback_);
  queue_.clear();
}

bool SigninAttempt::finished() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SigninAttempt::server_failed(std::string why) {
  std::lock_guard lock(mutex_);
  if (closed_) return;  // stopped by the attempt itself
  failure_ = std::move(why);
  changed_.notify_all();
}

std::optional<std::string> SigninAttempt::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace sorv_lib::cloud
