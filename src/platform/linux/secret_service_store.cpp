// Credential store over the Secret Service (libsecret): items in the default collection
// with the attributes "service" and "account".
//
// libsecret, and GLib under it, is loaded when the store first needs it rather than at process
// start: loading GLib's libraries costs a console mode more time and memory than its own work.
// Until GLib is in the process, a lookup that finds an unlocked item is answered over the bus
// without them (secret_bus.h), and where no session bus can be found the library is not loaded
// only to say so.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/credential_store.h"
#include "platform/linux/secret_bus.h"

namespace sorv_lib::platform {

namespace {

// The libsecret and GLib functions the store calls, resolved from the library once.
struct SecretApi {
  decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&secret_password_store_sync) password_store_sync = nullptr;
  decltype(&secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&secret_service_get_sync) service_get_sync = nullptr;
  decltype(&secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
  decltype(&secret_collection_get_locked) collection_get_locked = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

template <typename F>
bool resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// The loaded library's functions, or why it could not be loaded. Loaded once per process and
// never unloaded.
const Result<SecretApi>& secret_api() {
  static const Result<SecretApi> api = []() -> Result<SecretApi> {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      return fail(AppError::keychain(
          fmt::format("Secret Service unavailable: {}", why ? why : "libsecret not found")));
    }
    SecretApi a;
    const bool all =
        resolve(library, "secret_password_lookup_sync", a.password_lookup_sync) &&
        resolve(library, "secret_password_store_sync", a.password_store_sync) &&
        resolve(library, "secret_password_clear_sync", a.password_clear_sync) &&
        resolve(library, "secret_password_free", a.password_free) &&
        resolve(library, "secret_service_get_sync", a.service_get_sync) &&
        resolve(library, "secret_collection_for_alias_sync", a.collection_for_alias_sync) &&
        resolve(library, "secret_collection_get_locked", a.collection_get_locked) &&
        resolve(library, "g_object_unref", a.object_unref) &&
        resolve(library, "g_error_free", a.error_free);
    if (!all) {
      return fail(AppError::keychain("Secret Service unavailable: libsecret lacks a function"));
    }
    return a;
  }();
  return api;
}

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
  explicit GErrorGuard(const SecretApi& api) : api(api) {}
  const SecretApi& api;
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error) api.error_free(error);
  }
  std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

// The default collection must exist and be unlocked for "no item" to mean "absent".
Result<void> check_default_collection(const SecretApi& api) {
  GErrorGuard err(api);
  SecretService* service = api.service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
  if (!service)
    return fail(AppError::keychain(fmt::format("Secret Service unavailable: {}", err.message())));
  SecretCollection* coll = api.collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error);
  api.object_unref(service);
  if (!coll) {
    return fail(AppError::keychain(err.error ? err.message() : "no default keyring collection"));
  }
  bool locked = api.collection_get_locked(coll);
  api.object_unref(coll);
  if (locked) return fail(AppError::keychain("the default keyring collection is locked"));
  return {};
}

// Whether GLib is already in the process (the desktop program has it): libsecret then costs
// little, and keeps one bus connection for all calls.
bool glib_loaded() {
  return ::dlsym(RTLD_DEFAULT, "g_main_context_default") != nullptr;
}

// An error when GLib would find no session bus either, so the keyring is out of reach.
Result<void> bus_in_reach() {
  if (session_bus_socket() || session_bus_beyond_socket()) return {};
  return fail(AppError::keychain("Secret Service unavailable: no session bus"));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override {
    // libsecret tells a missing item from a locked or absent keyring: it answers all but a
    // found secret.
    if (!glib_loaded()) {
      if (auto found = read_unlocked_secret({{"service", service}, {"account", account}});
          found && *found) {
        return found;
      }
    }
    if (auto reach = bus_in_reach(); !reach) return fail(reach.error());
    const auto& api = secret_api();
    if (!api) return fail(api.error());
    GErrorGuard err(*api);
    gchar* secret = api->password_lookup_sync(schema(), nullptr, &err.error, "service",
                                              service.c_str(), "account", account.c_str(), nullptr);
    if (err.error) return fail(AppError::keychain(err.message()));
    if (secret) {
      std::string value(secret);
      api->password_free(secret);
      return std::optional<std::string>(std::move(value));
    }
    if (auto ok = check_default_collection(*api); !ok) return fail(ok.error());
    return std::optional<std::string>();
  }

  Result<void> set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    if (auto reach = bus_in_reach(); !reach) return fail(reach.error());
    const auto& api = secret_api();
    if (!api) return fail(api.error());
    GErrorGuard err(*api);
    std::string label = fmt::format("{} {}", service, account);
    gboolean ok = api->password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &err.error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
    if (!ok) return fail(AppError::keychain(err.message()));
    return {};
  }

  Result<void> remove(const std::string& service, const std::string& account) override {
    if (auto reach = bus_in_reach(); !reach) return fail(reach.error());
    const auto& api = secret_api();
    if (!api) return fail(api.error());
    GErrorGuard err(*api);
    api->password_clear_sync(schema(), nullptr, &err.error, "service", service.c_str(), "account",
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
