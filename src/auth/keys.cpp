/*
 * Routes secrets by kind. The two session kinds go to the SessionStore's access and refresh
 * tokens; every other kind goes to the platform credential store, under the app identifier and
 * provider_name. set_secret ignores how a session save ended, while set_secret_durably turns the
 * NoPath and ProtectionFailed outcomes into errors.
 */
#include "auth/keys.h"

#include "ground/build_config.h"

namespace sorv_lib {

namespace {
bool is_session_kind(Provider kind) {
  return kind == Provider::Session || kind == Provider::SessionRefresh;
}
}  // namespace

Result<std::string> KeyStore::keyring_get(Provider kind) {
  auto value = credentials_->get(build::kAppIdentifier, provider_name(kind));
  // The store reports failure and absence separately: a failure passes on its error, and an absent
  // entry becomes missing_key.
  if (!value) return fail(value.error());
  if (!*value) return fail(AppError::missing_key(provider_label(kind)));
  return **value;
}

Result<void> KeyStore::keyring_set(Provider kind, const std::string& key) {
  return credentials_->set(build::kAppIdentifier, provider_name(kind), key);
}

Result<std::string> KeyStore::get_secret(Provider kind) {
  if (!is_session_kind(kind)) return keyring_get(kind);
  auto token = kind == Provider::Session ? session_.access_token() : session_.refresh_token();
  if (!token) return fail(AppError::missing_key(provider_label(kind)));
  return *token;
}

bool KeyStore::has_secret(Provider kind) {
  // Other kinds count only when they hold a non-empty value, so a token cleared by writing ""
  // reads as absent.
  if (kind == Provider::Session) return session_.has_session();
  auto value = get_secret(kind);
  return value && !value->empty();
}

Result<SaveOutcome> KeyStore::store_session_token(Provider kind, const std::string& value) {
  return kind == Provider::Session ? session_.store_access_token(value)
                                   : session_.store_refresh_token(value);
}

Result<void> KeyStore::set_secret(Provider kind, const std::string& value) {
  if (!is_session_kind(kind)) return keyring_set(kind, value);
  auto saved = store_session_token(kind, value);
  if (!saved) return fail(saved.error());
  return {};
}

Result<void> KeyStore::set_secret_durably(Provider kind, const std::string& value) {
  if (!is_session_kind(kind)) return keyring_set(kind, value);
  auto saved = store_session_token(kind, value);
  if (!saved) return fail(saved.error());
  // Written and Superseded both count as stored.
  switch (*saved) {
    case SaveOutcome::Written:
    case SaveOutcome::Superseded:
      return {};
    case SaveOutcome::NoPath:
      return fail(
          AppError::other("the data folder is unknown, so the session file was not written"));
    case SaveOutcome::ProtectionFailed:
      return fail(AppError::other(
          "the session could not be protected (is the keyring unlocked?), so nothing was saved"));
  }
  return {};
}

}  // namespace sorv_lib
