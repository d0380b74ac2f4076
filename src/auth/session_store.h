// The signed-in session: access and refresh tokens, the remembered credentials and the
// legacy saved-accounts list, in memory behind a reader-writer lock and on disk in
// "session.json" (protected for the current user). Any thread may read or write it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ground/error.h"
#include "platform/data_protector.h"
#include "platform/file_system.h"

namespace sorv_lib {

struct SavedAccount {
  std::string email;
  std::string password;
  int64_t last_used_at = 0;
  std::optional<std::string> display_name;
  bool operator==(const SavedAccount&) const = default;
};

struct StoredSession {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
  std::optional<std::string> password;
  std::optional<std::string> email;
  std::vector<SavedAccount> accounts;
  bool operator==(const StoredSession&) const = default;
};

// Compact JSON, keys in field order, absent values as null.
std::string session_to_json(const StoredSession& s);
// None when the text is not a readable session.
std::optional<StoredSession> session_from_json(std::string_view text);
// The e-mail claim of an access token: trimmed, ASCII lower-cased; none when the token's
// middle segment is not base64url JSON with a non-empty "email" text.
std::optional<std::string> token_email_claim(std::string_view token);

// How a save ended; the desktop treats all but a write error as success.
enum class SaveOutcome { Written, NoPath, ProtectionFailed, Superseded };

class SessionStore {
 public:
  SessionStore(std::shared_ptr<platform::FileSystem> files,
               std::shared_ptr<platform::DataProtector> protector);

  // When a load that found an old file form (plain text, a legacy list) writes it back
  // protected: before load() returns, or when finish_rewrite() is called.
  enum class Rewrite { Now, Later };

  // Loads "session.json" from the data folder. Never fails; sets the file path the first
  // time. Only the first load fills the memory state (a later load leaves it as it is).
  void load(const std::filesystem::path& data_dir, Rewrite when = Rewrite::Now);
  // Writes back the file a Rewrite::Later load found in an old form; nothing when there is
  // none (or it was done). A change saved meanwhile has already replaced the old form.
  void finish_rewrite();

  std::optional<std::string> access_token() const;
  std::optional<std::string> refresh_token() const;
  std::optional<std::string> account_email() const;
  std::optional<std::string> remembered_password() const;
  bool has_session() const;
  StoredSession snapshot() const;

  // Stores the access token (with the e-mail claim rule) or the refresh token. An empty
  // value makes the token absent.
  Result<SaveOutcome> store_access_token(const std::string& token);
  Result<SaveOutcome> store_refresh_token(const std::string& token);
  Result<SaveOutcome> remember_credentials(const std::string& email, const std::string& password);
  Result<SaveOutcome> clear();
  // Replaces the legacy saved-accounts list.
  Result<SaveOutcome> set_saved_accounts(std::vector<SavedAccount> accounts);
  // Removes every legacy saved account whose e-mail is exactly this text, keeping the order
  // of the others; the file is written even when none matched.
  Result<SaveOutcome> forget_saved_account(const std::string& email);

  std::optional<std::filesystem::path> path() const;

 private:
  // Applies `change` under the write lock, then saves the result outside the lock.
  template <typename Change>
  Result<SaveOutcome> update(Change&& change);
  Result<SaveOutcome> save(const StoredSession& session, uint64_t generation);

  std::shared_ptr<platform::FileSystem> files_;
  std::shared_ptr<platform::DataProtector> protector_;

  mutable std::shared_mutex lock_;
  StoredSession session_;
  // Set once the memory state exists: by the first load, or by any read or write before it.
  mutable std::atomic<bool> created_{false};
  uint64_t generation_ = 0;  // bumped by every change, under lock_

  // What a Rewrite::Later load left to write, with its generation; guarded by lock_.
  std::optional<std::pair<StoredSession, uint64_t>> pending_rewrite_;

  std::mutex save_mutex_;  // one file write at a time
  uint64_t written_generation_ = 0;
  std::optional<std::filesystem::path> path_;  // guarded by save_mutex_
};

// The process-wide session: the store a mode installed at its start (desktop start-up, the
// MCP mode, set-key), or null when none did. The caller holds what it gets, so a store that
// is replaced meanwhile stays alive while in use. Any thread.
std::shared_ptr<SessionStore> session();
void install_session_store(std::shared_ptr<SessionStore> store);

// The process-wide helpers as the rest of the core names them. Without an installed store
// there is no session: loads do nothing, reads find nothing, writes fail.
void load_session(const std::filesystem::path& data_dir);
std::optional<std::string> stored_access_token();
std::optional<std::string> stored_account_email();
bool has_session();
Result<void> remember_credentials(const std::string& email, const std::string& password);
Result<void> clear_session();

}  // namespace sorv_lib
