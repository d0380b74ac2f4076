// Protects small blobs (the session file) for the current user, so that another user or
// another machine cannot read them. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ground/error.h"
#include "platform/credential_store.h"

namespace sorv_lib::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The protected blob, or an error whose text says why protection failed.
  virtual Result<std::string> protect(std::string_view plain, std::string_view description) = 0;
  // The plain bytes, or an error (another user's or machine's blob, or a damaged one).
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// AES-256-GCM with a random per-user key kept in the credential store. A store that is
// locked or unreachable makes protection fail; it never falls back to plain text.
std::shared_ptr<DataProtector> make_keyring_protector(std::shared_ptr<CredentialStore> store);

}  // namespace sorv_lib::platform
