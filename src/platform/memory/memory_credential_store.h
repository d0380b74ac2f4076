// In-memory credential store for tests: entries in a map; can be made unavailable.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.h"

namespace sorv_lib::platform {

// Keeps each secret under its (service, account) pair, with one mutex around every call.
class MemoryCredentialStore final : public CredentialStore {
 public:
  // The unavailable check comes first. A missing entry is a success holding an empty optional, not
  // an error.
  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(AppError::keychain("credential store unavailable"));
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(AppError::keychain("credential store unavailable"));
    // Setting an existing pair overwrites its secret.
    entries_[{service, account}] = secret;
    return {};
  }
  Result<void> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(AppError::keychain("credential store unavailable"));
    // Removing a pair that is not there still succeeds.
    entries_.erase({service, account});
    return {};
  }

  // Every later call fails with a Keychain error (a locked or absent store).
  void set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
  }
  // Counts the stored entries even while the store is unavailable.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool unavailable_ = false;
};

}  // namespace sorv_lib::platform
