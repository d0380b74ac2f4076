// Credential store over the Secret Service (libsecret): items in the default collection
// with the attributes "service" and "account".
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace sorv_lib::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"app.sorv.dictation.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct GErrorGuard {
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error) g_error_free(error);
  }
  std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

// The default collection must exist and be unlocked for "no item" to mean "absent".
Result<void> check_default_collection() {
  GErrorGuard err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
  if (!service)
    return fail(AppError::keychain(fmt::format("Secret Service unavailable: {}", err.message())));
  SecretCollection* coll = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error);
  g_object_unref(service);
  if (!coll) {
    return fail(AppError::keychain(err.error ? err.message() : "no default keyring collection"));
  }
  bool locked = secret_collection_get_locked(coll);
  g_object_unref(coll);
  if (locked) return fail(AppError::keychain("the default keyring collection is locked"));
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override {
    GErrorGuard err;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &err.error, "service", service.c_str(),
                                    "account", account.c_str(), nullptr);
    if (err.error) return fail(AppError::keychain(err.message()));
    if (secret) {
      std::string value(secret);
      secret_password_free(secret);
      return std::optional<std::string>(std::move(value));
    }
    if (auto ok = check_default_collection(); !ok) return fail(ok.error());
    return std::optional<std::string>();
  }

  Result<void> set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    GErrorGuard err;
    std::string label = fmt::format("{} {}", service, account);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &err.error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
    if (!ok) return fail(AppError::keychain(err.message()));
    return {};
  }

  Result<void> remove(const std::string& service, const std::string& account) override {
    GErrorGuard err;
    secret_password_clear_sync(schema(), nullptr, &err.error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (err.error) return fail(AppError::keychain(err.message()));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace sorv_lib::platform
