// Stored secrets by kind: the user's own API keys in the credential store, the session
// tokens in the session record. Nothing is cached; any thread.
#pragma once

#include <memory>
#include <string>

#include "ground/error.h"
#include "platform/credential_store.h"
#include "auth/session_store.h"

namespace sorv_lib {

class KeyStore {
 public:
  KeyStore(std::shared_ptr<platform::CredentialStore> credentials, SessionStore& session)
      : credentials_(std::move(credentials)), session_(session) {}

  // API-key kinds only: the key, MissingKey when none is stored, Keychain on a store failure.
  Result<std::string> keyring_get(Provider kind);
  Result<void> keyring_set(Provider kind, const std::string& key);

  Result<std::string> get_secret(Provider kind);
  bool has_secret(Provider kind);
  Result<void> set_secret(Provider kind, const std::string& value);
  // As set_secret, but a session token counts as stored only when the file was written.
  Result<void> set_secret_durably(Provider kind, const std::string& value);

 private:
  Result<SaveOutcome> store_session_token(Provider kind, const std::string& value);

  std::shared_ptr<platform::CredentialStore> credentials_;
  SessionStore& session_;
};

}  // namespace sorv_lib
