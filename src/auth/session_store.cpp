/*
 * Reads and writes the signed-in session as compact JSON, protected and prefixed with a four-byte
 * marker in "session.json", and keeps the live copy in memory. Each change runs through update(),
 * which edits the memory copy under the reader-writer lock, takes the next generation number and
 * saves outside the lock. save() serialises file writes and refuses any generation older than the
 * last one written, so a slow writer cannot overwrite newer state. load() reads the file once at
 * start-up and may write an old form back at once or later through finish_rewrite(). The free
 * functions reach the same store through one process-wide pointer.
 */
#include "auth/session_store.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "ground/json_text.h"
#include "ground/text.h"
#include "ground/untrusted_json.h"

namespace sorv_lib {

namespace {

using json = nlohmann::ordered_json;
constexpr char kMagic[] = {'\x01', 'S', 'V', 'S'};
constexpr char kDescription[] = "Sorvanel session";

// Absent values are written as JSON null, which read_opt reads back as absent, so a save and a
// load give back the same optionals.
json opt(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// A missing or null member is absent; any other non-text makes the session unreadable.
bool read_opt(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // `out` is left untouched here, so a missing member keeps the caller's default, which is none in
  // every call here.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string session_to_json(const StoredSession& s) {
  json accounts = json::array();
  for (const auto& a : s.accounts) {
    accounts.push_back(json{{"email", a.email},
                            {"password", a.password},
                            {"last_used_at", a.last_used_at},
                            {"display_name", opt(a.display_name)}});
  }
  json out{{"access", opt(s.access)},
           {"refresh", opt(s.refresh)},
           {"password", opt(s.password)},
           {"email", opt(s.email)},
           {"accounts", std::move(accounts)}};
  return json_text(out);
}

std::optional<StoredSession> session_from_json(std::string_view text) {
  auto parsed = parse_untrusted_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  // Every member is optional at the top level, but a member of the wrong type rejects the whole
  // session rather than only that member.
  StoredSession s;
  if (!read_opt(doc, "access", s.access) || !read_opt(doc, "refresh", s.refresh) ||
      !read_opt(doc, "password", s.password) || !read_opt(doc, "email", s.email)) {
    return std::nullopt;
  }
  auto list = doc.find("accounts");
  if (list != doc.end() && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    // One malformed account (missing e-mail or password text, or a non-integer last_used_at)
    // rejects the whole file, not just that entry.
    for (const auto& item : *list) {
      if (!item.is_object()) return std::nullopt;
      auto email = item.find("email");
      auto password = item.find("password");
      auto used = item.find("last_used_at");
      if (email == item.end() || !email->is_string() || password == item.end() ||
          !password->is_string() || used == item.end() || !used->is_number_integer()) {
        return std::nullopt;
      }
      SavedAccount a;
      a.email = email->get<std::string>();
      a.password = password->get<std::string>();
      a.last_used_at = used->get<int64_t>();
      if (!read_opt(item, "display_name", a.display_name)) return std::nullopt;
      s.accounts.push_back(std::move(a));
    }
  }
  return s;
}

std::optional<std::string> token_email_claim(std::string_view token) {
  auto doc = decode_jwt_claims(token, JwtPadding::Dropped);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("email");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  // The claim is trimmed before the empty check, so an e-mail made only of spaces counts as no
  // claim.
  std::string trimmed = trim_unicode(it->get<std::string>());
  if (trimmed.empty()) return std::nullopt;
  return ascii_lowercase(trimmed);
}

SessionStore::SessionStore(std::shared_ptr<platform::FileSystem> files,
                           std::shared_ptr<platform::DataProtector> protector)
    : files_(std::move(files)), protector_(std::move(protector)) {}

void SessionStore::load(const std::filesystem::path& data_dir, Rewrite when) {
  const auto file = data_dir / "session.json";
  {
    std::lock_guard lock(save_mutex_);
    // Only the first load sets the path; a later load with another folder still reads its own
    // file, but saves keep going to the first path.
    if (!path_) path_ = file;
  }
  StoredSession loaded;
  bool rewrite = false;
  // Starts as a failure so that a missing file leads to an empty session with no warning; only a
  // file that exists but cannot be read is logged.
  Result<std::string> bytes = fail(AppError::io("no session file"));
  if (files_->info(file).kind != platform::FileKind::Missing) {
    bytes = files_->read_file(file);
    if (!bytes) {
      spdlog::warn("session file {} is unusable ({}); starting without a session", file.string(),
                   bytes.error().text());
    }
  }
  if (bytes) {
    const std::string& b = *bytes;
    // The marker is compared over all four bytes; `size() > 3` guarantees that many exist before
    // the compare and the substr(4).
    if (b.size() > 3 && std::equal(std::begin(kMagic), std::end(kMagic), b.begin())) {
      auto plain = protector_->unprotect(std::string_view(b).substr(4));
      if (!plain) {
        spdlog::warn(
            "session decrypt failed, starting fresh: {}",
            fmt::format(
                "AES-GCM unprotect failed: {} (different user account, machine, or corrupted blob)",
                plain.error().text()));
      } else if (auto parsed = session_from_json(*plain)) {
        loaded = std::move(*parsed);
      } else {
        spdlog::warn("session file {} holds no readable session; starting without a session",
                     file.string());
      }
    } else if (!b.empty() && b[0] == '{') {
      if (auto parsed = session_from_json(b)) loaded = std::move(*parsed);
      spdlog::info("upgrading session.json from plaintext to keyring-encrypted");
      rewrite = true;
    }
  }
  // The legacy accounts list is never kept after a load: it is dropped from memory and from the
  // file by the rewrite.
  if (!loaded.accounts.empty()) {
    spdlog::info("clearing legacy saved-accounts list");
    loaded.accounts.clear();
    rewrite = true;
  }
  uint64_t generation = 0;
  {
    std::unique_lock lock(lock_);
    // Memory is filled only when no read, write or earlier load has marked the state as existing;
    // otherwise the loaded data goes only to the rewrite below.
    if (!created_.exchange(true)) session_ = loaded;
    // The load takes a generation like any change, so that a later update outranks this rewrite in
    // save().
    generation = ++generation_;
    // With Rewrite::Later the write is parked with its generation. If an update saves meanwhile
    // (say load has generation 1, the update 2), finish_rewrite's save of generation 1 comes back
    // Superseded.
    if (rewrite && when == Rewrite::Later) {
      pending_rewrite_.emplace(std::move(loaded), generation);
      return;
    }
  }
  if (rewrite) {
    // Until a save succeeds the file keeps its clear-text tokens or the old accounts list.
    if (auto saved = save(loaded, generation); !saved) {
      spdlog::warn("could not rewrite session file {}: {}", file.string(), saved.error().text());
    }
  }
}

void SessionStore::finish_rewrite() {
  std::optional<std::pair<StoredSession, uint64_t>> pending;
  {
    std::unique_lock lock(lock_);
    // Swapping under the lock empties the slot, so two calls cannot both write the same pending
    // copy.
    pending.swap(pending_rewrite_);
  }
  if (!pending) return;
  if (auto saved = save(pending->first, pending->second); !saved) {
    spdlog::warn("could not rewrite session file {}: {}",
                 path().value_or(std::filesystem::path()).string(), saved.error().text());
  }
}

Result<SaveOutcome> SessionStore::save(const StoredSession& session, uint64_t generation) {
  std::lock_guard lock(save_mutex_);
  // Without a path (no load yet) nothing is written, and callers are told NoPath, not an error.
  if (!path_) return SaveOutcome::NoPath;
  // A newer state already reached the file: writing this older copy would undo it.
  if (generation < written_generation_) return SaveOutcome::Superseded;
  const std::string text = session_to_json(session);
  (void)files_->create_dirs(path_->parent_path());
  auto blob = protector_->protect(text, kDescription);
  if (!blob) {
    spdlog::warn("{}", fmt::format("AES-GCM protect failed: {}", blob.error().text()));
    return SaveOutcome::ProtectionFailed;
  }
  std::string bytes(kMagic, sizeof kMagic);
  bytes += *blob;
  if (auto ok = files_->write_file_atomic(*path_, bytes); !ok) return fail(ok.error());
  // The generation is recorded only after a successful write; a failed write leaves the older
  // mark, so a retry of the same or a newer state can still land.
  written_generation_ = generation;
  return SaveOutcome::Written;
}

template <typename Change>
Result<SaveOutcome> SessionStore::update(Change&& change) {
  StoredSession copy;
  uint64_t generation = 0;
  {
    std::unique_lock lock(lock_);
    // A write before any load marks the state as existing, so a later load will not overwrite this
    // change in memory.
    created_.store(true);
    // The change runs under the exclusive lock and must not call back into the store, or it would
    // deadlock on lock_.
    change(session_);
    copy = session_;
    generation = ++generation_;
  }
  return save(copy, generation);
}

std::optional<std::string> SessionStore::access_token() const {
  created_.store(true);
  std::shared_lock lock(lock_);
  return session_.access;
}
std::optional<std::string> SessionStore::refresh_token() const {
  created_.store(true);
  std::shared_lock lock(lock_);
  return session_.refresh;
}
std::optional<std::string> SessionStore::account_email() const {
  created_.store(true);
  std::shared_lock lock(lock_);
  return session_.email;
}
std::optional<std::string> SessionStore::remembered_password() const {
  created_.store(true);
  std::shared_lock lock(lock_);
  return session_.password;
}
bool SessionStore::has_session() const {
  created_.store(true);
  std::shared_lock lock(lock_);
  return session_.access && !session_.access->empty();
}
StoredSession SessionStore::snapshot() const {
  created_.store(true);
  std::shared_lock lock(lock_);
  return session_;
}
std::optional<std::filesystem::path> SessionStore::path() const {
  // save_mutex_ is not mutable, so this const reader casts it to lock it.
  std::lock_guard lock(const_cast<std::mutex&>(save_mutex_));
  return path_;
}

Result<SaveOutcome> SessionStore::store_refresh_token(const std::string& token) {
  return update([&](StoredSession& s) {
    s.refresh = token.empty() ? std::nullopt : std::optional<std::string>(token);
  });
}

Result<SaveOutcome> SessionStore::store_access_token(const std::string& token) {
  // The claim is decoded before the lock is taken, keeping token parsing out of the critical
  // section.
  auto claim = token.empty() ? std::nullopt : token_email_claim(token);
  return update([&](StoredSession& s) {
    if (token.empty()) {
      s.access.reset();
      return;
    }
    if (claim) {
      bool same = s.email && eq_ignore_ascii_case(trim_unicode(*s.email), *claim);
      if (!same) {
        // The remembered password belonged to another account.
        s.email = *claim;
        s.password.reset();
      }
    }
    // A token with no readable e-mail claim is stored without touching the e-mail or password.
    s.access = token;
  });
}

Result<SaveOutcome> SessionStore::remember_credentials(const std::string& email,
                                                       const std::string& password) {
  return update([&](StoredSession& s) {
    // Credentials are stored only as a pair; if either is empty, both are cleared.
    if (!email.empty() && !password.empty()) {
      s.email = email;
      s.password = password;
      s.accounts.clear();
    } else {
      s.email.reset();
      s.password.reset();
    }
  });
}

Result<SaveOutcome> SessionStore::clear() {
  return update([](StoredSession& s) {
    s.access.reset();
    s.refresh.reset();
    s.email.reset();
    s.password.reset();
    s.accounts.clear();
  });
}

Result<SaveOutcome> SessionStore::set_saved_accounts(std::vector<SavedAccount> accounts) {
  return update([&](StoredSession& s) { s.accounts = std::move(accounts); });
}

Result<SaveOutcome> SessionStore::forget_saved_account(const std::string& email) {
  return update([&](StoredSession& s) {
    std::erase_if(s.accounts, [&](const SavedAccount& a) { return a.email == email; });
  });
}

namespace {
std::mutex g_session_mutex;
std::shared_ptr<SessionStore> g_session;

AppError no_session_store() {
  return AppError::other("no session store was set up in this process");
}

// Drops the outcome, so NoPath, ProtectionFailed and Superseded all count as success here and only
// a write error fails.
Result<void> as_void(const Result<SaveOutcome>& r) {
  if (!r) return fail(r.error());
  return {};
}
}  // namespace

std::shared_ptr<SessionStore> session() {
  std::lock_guard lock(g_session_mutex);
  // A copy of the pointer is returned under the lock, so the caller keeps the store alive even if
  // another thread installs a new one.
  return g_session;
}

void install_session_store(std::shared_ptr<SessionStore> store) {
  std::lock_guard lock(g_session_mutex);
  g_session = std::move(store);
}

void load_session(const std::filesystem::path& data_dir) {
  if (auto store = session()) store->load(data_dir);
}
std::optional<std::string> stored_access_token() {
  auto store = session();
  return store ? store->access_token() : std::nullopt;
}
std::optional<std::string> stored_account_email() {
  auto store = session();
  return store ? store->account_email() : std::nullopt;
}
bool has_session() {
  auto store = session();
  return store && store->has_session();
}
Result<void> remember_credentials(const std::string& email, const std::string& password) {
  auto store = session();
  if (!store) return fail(no_session_store());
  return as_void(store->remember_credentials(email, password));
}
Result<void> clear_session() {
  auto store = session();
  if (!store) return fail(no_session_store());
  return as_void(store->clear());
}

}  // namespace sorv_lib
