// The access-token lifecycle against the auth service: token claims, password sign-in,
// refresh shortly before expiry (one refresh at a time for the whole process), silent
// re-sign-in with the remembered credentials when the refresh token is refused, and the
// calls on the signed-in user (lookup, password change). Tokens and credentials live in the
// session record; nothing here logs a token, password, key or request body.
//
// The coroutines run on the runtime; waiting for the refresh guard or the network suspends
// the caller, never a pool thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "auth/keys.h"
#include "auth/session_store.h"
#include "ground/async_mutex.h"
#include "ground/error.h"
#include "ground/runtime.h"
#include "net/http.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace sorv_lib {

// ---- token claims ----

// "exp" when it is an integer that fits a signed 64-bit number.
std::optional<int64_t> token_expiry(std::string_view token);
// "sub" when it is 36 bytes of "-" and hexadecimal digits.
std::optional<std::string> token_user_id(std::string_view token);

// Seconds by which the backend's clock is ahead of ours (process-wide, 0 until learned).
int64_t server_clock_offset();
void set_server_clock_offset(int64_t seconds);
// Sets the offset and returns the one it replaced, in one atomic step.
int64_t exchange_server_clock_offset(int64_t seconds);
// The system clock's Unix time in whole seconds plus the server clock offset.
int64_t now_unix();

// "400 Bad Request"; "599 <unknown status code>" when the code has no standard phrase.
std::string status_text(long status);

// ---- auth service ----

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
};
// The error text is the parser's message.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

struct SessionUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<nlohmann::json> user_metadata;
};

struct UserLookup {
  enum class Kind { Found, Declined, Failed };
  Kind kind = Kind::Declined;
  std::optional<SessionUser> user;  // Found
  std::optional<AppError> error;    // Failed
};

// The auth service's error code of an error answer ("error_code", else "code"), or none.
std::optional<std::string> parse_auth_error(std::string_view text);

struct AuthConfig {
  std::string base_url;         // without a trailing "/"
  std::string publishable_key;  // sent as "apikey"
};
// The values of this build.
AuthConfig build_auth_config();

// A telemetry event from this module: name and properties.
using AuthTelemetry = std::function<void(const std::string&, nlohmann::ordered_json)>;

class AuthSession {
 public:
  struct Options {
    AuthConfig config = build_auth_config();
    std::shared_ptr<SessionStore> session;   // required: where the tokens live
    std::shared_ptr<platform::Clock> clock;  // required
    std::shared_ptr<Runtime> runtime;        // required: runs the blocking transfers
    AuthTelemetry telemetry;                 // default: the process-wide telemetry client
  };
  // Throws std::invalid_argument when a required part is missing (a bug in the caller).
  explicit AuthSession(Options options);

  // Unix seconds by this session's clock plus the server clock offset.
  int64_t now_unix() const;

  // A stored access token valid for more than 120 s more, refreshing first when needed;
  // "not signed in" when there is none.
  asio::awaitable<Result<std::string>> fresh_access_token();
  // Exchanges the refresh token for a new pair, one caller at a time in arrival order;
  // within 30 s of a success, answers whether a session exists without a request. True when
  // the session holds (or regained) tokens.
  asio::awaitable<Result<bool>> refresh_session_tokens();
  // Password sign-in with the remembered credentials; false when none are remembered.
  asio::awaitable<Result<bool>> silent_resignin();
  // Signs in, stores the tokens and remembers the credentials.
  asio::awaitable<Result<void>> password_signin(std::string email, std::string password);

  // The signed-in user behind the stored access token. An early lookup (below) that used the
  // same token stands for this call once: always when the service answered, and after a
  // transport failure (both of its tries) only when this call came while it was under way or
  // within 3 s of its end: asking again at once would only repeat that failure.
  asio::awaitable<UserLookup> lookup_session_user();
  // Looks the signed-in user up ahead of the first lookup_session_user call (start-up starts
  // it, so the page's boot does not wait a whole round trip, or the retry pause, after its
  // window has loaded). Nothing is asked without a stored access token valid for more than
  // 120 s more: the boot's refresh would replace it first.
  asio::awaitable<void> look_up_early();
  // The user record the auth service answers for this access token: one request, no retry.
  asio::awaitable<UserLookup> lookup_user(std::string token);
  // The bodies of the page commands of the same names.
  asio::awaitable<Result<void>> set_password(std::string password);
  asio::awaitable<Result<std::optional<std::string>>> signup_locale();
  // Never fails. When it ends without a session, the signed-in account (e-mail and name) is
  // cleared from the settings through the save rule.
  asio::awaitable<bool> refresh_session(SettingsHolder& settings);

 private:
  asio::awaitable<Result<HttpResponse>> call(std::string method, std::string path,
                                             std::optional<std::string> bearer,
                                             std::optional<std::string> body,
                                             std::chrono::milliseconds timeout);
  // GET /auth/v1/user with the token; `retry_once` asks once more after a transport failure.
  asio::awaitable<UserLookup> fetch_user(std::string token, bool retry_once);
  asio::awaitable<Result<HttpResponse>> password_grant(std::string email, std::string password);
  asio::awaitable<Result<bool>> refresh_holding_guard();
  Result<void> store_pair(const TokenResponse& pair);
  void telemetry(const std::string& name, nlohmann::ordered_json properties);

  Options options_;
  std::shared_ptr<SessionStore> session_owner_;  // keeps the store alive for keys_ and session_
  SessionStore& session_;
  KeyStore keys_;  // session kinds only

  // REFRESH_GUARD: one refresh at a time; last_refresh_ is read and written only under it.
  AsyncMutex refresh_guard_;
  std::optional<platform::MonoTime> last_refresh_;
  // The early lookup: held while it runs, so that a lookup arriving then waits for its answer.
  AsyncMutex early_guard_;
  std::atomic<bool> early_running_{false};
  struct EarlyLookup {
    std::string token;  // the access token it was made with
    UserLookup answer;
    platform::MonoTime done;
  };
  std::mutex early_mutex_;
  std::optional<EarlyLookup> early_;  // under early_mutex_; taken by one lookup at most
};

// The process-wide token lifecycle: the one desktop start-up installed on the application's
// runtime, or null when none was installed. The caller holds what it gets. Any thread.
std::shared_ptr<AuthSession> auth();
void install_auth_session(std::shared_ptr<AuthSession> auth);
// A lifecycle with the build's auth service over this session store, clock and runtime.
std::shared_ptr<AuthSession> make_auth_session(std::shared_ptr<SessionStore> session,
                                               std::shared_ptr<platform::Clock> clock,
                                               std::shared_ptr<Runtime> runtime);

}  // namespace sorv_lib
