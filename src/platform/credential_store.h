// The operating system's credential store, addressed by service and account name.
// Each call is one independent platform call; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ground/error.h"

namespace sorv_lib::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, none when no entry exists, or a Keychain error.
  virtual Result<std::optional<std::string>> get(const std::string& service,
                                                 const std::string& account) = 0;
  // Creates or replaces the entry.
  virtual Result<void> set(const std::string& service, const std::string& account,
                           const std::string& secret) = 0;
  // Deleting a missing entry is a success.
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service (libsecret), default collection.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace sorv_lib::platform
