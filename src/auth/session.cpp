/*
 * Talks to the auth service over HTTP and keeps the session tokens usable. Every request goes
 * through call, which adds the publishable key and an optional bearer. Sign-in and silent
 * re-sign-in use a password grant, refresh uses a refresh grant, and each successful grant is
 * saved through store_pair into the KeyStore over the SessionStore. fresh_access_token reuses the
 * stored token until 120 seconds or less remain. After that it refreshes under refresh_guard_,
 * which serialises refreshes and skips any within 30 seconds of the last. look_up_early can fetch
 * the user ahead of time and park the answer in early_, which lookup_session_user takes at most
 * once.
 */
#include "auth/session.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "ground/await_blocking.h"
#include "ground/build_config.h"
#include "ground/json_reader.h"
#include "ground/json_text.h"
#include "ground/text.h"
#include "net/telemetry.h"
#include "settings/settings.h"

namespace sorv_lib {

namespace {

using namespace std::chrono_literals;

// Seconds added to local Unix time by both now_unix functions. It is atomic so that any thread can
// read or replace it without a lock; the exchange form returns the previous value.
std::atomic<int64_t> g_clock_offset{0};

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// A 4xx that refuses the credentials. 408 and 429 say "not now", not "never": they are
// handled like a server failure, so a rate limit does not sign the user out.
bool is_refusal(long status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

int64_t unix_seconds(platform::WallTime t) {
  // duration_cast truncates toward zero to whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- token claims ----

std::optional<int64_t> token_expiry(std::string_view token) {
  // No signature is checked.
  auto claims = decode_jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end()) return std::nullopt;
  // Only integer "exp" values are accepted. An unsigned value above the int64 maximum, a float or
  // a string gives none.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> token_user_id(std::string_view token) {
  auto claims = decode_jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("sub");
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  const auto& sub = it->get_ref<const std::string&>();
  // The value must be exactly 36 characters of hex digits and hyphens. Only the length and the
  // character set are checked, not where the hyphens fall.
  if (sub.size() != 36) return std::nullopt;
  for (char c : sub) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::nullopt;
  }
  return sub;
}

int64_t server_clock_offset() {
  return g_clock_offset.load();
}
void set_server_clock_offset(int64_t seconds) {
  g_clock_offset.store(seconds);
}
int64_t exchange_server_clock_offset(int64_t seconds) {
  return g_clock_offset.exchange(seconds);
}
int64_t now_unix() {
  // This reads the system clock; AuthSession::now_unix reads its injected clock instead. Both add
  // the same offset.
  return unix_seconds(std::chrono::system_clock::now()) + server_clock_offset();
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search. For example, 404 gives "404 Not Found" and 499 gives "499 <unknown status
  // code>".
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

// ---- answers of the auth service ----

namespace {
// A JSON object, or the parser's message.
std::expected<nlohmann::json, std::string> parse_object(std::string_view body) {
  nlohmann::json doc;
  try {
    // The throwing parse is used so that the parser's message becomes the error. Valid JSON that
    // is not an object is refused on the next line.
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));
  return doc;
}
}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& doc = *parsed;
  TokenResponse out;
  // Both tokens go through the same required_string read, access first.
  for (auto [key, field] : {std::pair{"access_token", &out.access_token},
                            std::pair{"refresh_token", &out.refresh_token}}) {
    SORV_JSON_READ(text, json_reader::required_string(doc, key));
    *field = std::move(text);
  }
  return out;
}

std::optional<std::string> parse_auth_error(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto error_code = doc.find("error_code");
  if (error_code != doc.end() && error_code->is_string()) {
    auto code = error_code->get<std::string>();
    // A present but empty "error_code" gives none without looking at "code". For example,
    // {"error_code":"","code":"x"} gives none.
    if (code.empty()) return std::nullopt;
    return code;
  }
  auto code = doc.find("code");
  if (code != doc.end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
    return code->get<std::string>();
  }
  return std::nullopt;
}

namespace {
std::expected<SessionUser, std::string> parse_session_user(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& doc = *parsed;
  SessionUser user;
  SORV_JSON_READ(id, json_reader::required_string(doc, "id"));
  user.id = std::move(id);
  // The email stays unset when the reader yields none.
  SORV_JSON_READ(email, json_reader::nullable_string(doc, "email"));
  if (email) user.email = std::move(*email);
  auto metadata = doc.find("user_metadata");
  // Metadata is kept in whatever JSON type it has, and only null is skipped.
  if (metadata != doc.end() && !metadata->is_null()) user.user_metadata = *metadata;
  return user;
}
}  // namespace

AuthConfig build_auth_config() {
  // Trailing slashes are trimmed so that appending a path starting with "/" never doubles the
  // slash.
  return AuthConfig{std::string(trim_trailing_slashes(build::kAuthBaseUrl)),
                    build::kAuthPublishableKey};
}

// ---- AuthSession ----

namespace {
// Checked before any member refers to the parts.
AuthSession::Options checked(AuthSession::Options options) {
  // All three parts must be non-null and throw invalid_argument otherwise. Telemetry may stay
  // empty; the telemetry method then falls back to telemetry_capture.
  if (!options.session || !options.clock || !options.runtime) {
    throw std::invalid_argument("AuthSession needs a session store, a clock and a runtime");
  }
  return options;
}
}  // namespace

AuthSession::AuthSession(Options options)
    : options_(checked(std::move(options))),
      session_owner_(options_.session),
      session_(*session_owner_),
      keys_(nullptr, session_) {
  // Trimmed again because the options may carry any base URL. A base ending in "/" plus
  // "/auth/v1/user" would otherwise give "//".
  options_.config.base_url = std::string(trim_trailing_slashes(options_.config.base_url));
}

int64_t AuthSession::now_unix() const {
  return unix_seconds(options_.clock->now_wall()) + server_clock_offset();
}

void AuthSession::telemetry(const std::string& name, nlohmann::ordered_json properties) {
  if (options_.telemetry) {
    options_.telemetry(name, std::move(properties));
  } else {
    // The completion ignores whether the capture succeeded.
    telemetry_capture(name, std::move(properties), [](bool) {});
  }
}

asio::awaitable<Result<HttpResponse>> AuthSession::call(std::string method, std::string path,
                                                        std::optional<std::string> bearer,
                                                        std::optional<std::string> body,
                                                        std::chrono::milliseconds timeout) {
  // A line break in a header value would smuggle in headers of its own: refuse it before any
  // request exists, and without echoing the value.
  if (!header_value_ok(options_.config.publishable_key)) {
    co_return fail(AppError::other("the auth service key holds a line break; nothing was sent"));
  }
  if (bearer && !header_value_ok(*bearer)) {
    co_return fail(AppError::other("the access token holds a line break; nothing was sent"));
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = options_.config.base_url + path;
  request.headers.emplace_back("apikey", options_.config.publishable_key);
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(*body);
  }
  // Each call builds its own client with this call's timeout. A builder failure becomes an http
  // error.
  auto client = http_client_builder().timeout(timeout).build();
  if (!client) co_return fail(AppError::http(client.error().text()));
  // Any HTTP status comes back as a response, so callers test the status themselves. Only
  // transport failures are errors here.
  co_return co_await send_async(*options_.runtime, std::move(*client), std::move(request));
}

asio::awaitable<Result<HttpResponse>> AuthSession::password_grant(std::string email,
                                                                  std::string password) {
  // ordered_json keeps "email" before "password" in the body.
  nlohmann::ordered_json body{{"email", std::move(email)}, {"password", std::move(password)}};
  co_return co_await call("POST", "/auth/v1/token?grant_type=password", std::nullopt,
                          json_text(body), 10s);
}

Result<void> AuthSession::store_pair(const TokenResponse& pair) {
  // The access token first, so a token for another account drops the old password.
  if (auto ok = keys_.set_secret(Provider::Session, pair.access_token); !ok) return ok;
  return keys_.set_secret(Provider::SessionRefresh, pair.refresh_token);
}

asio::awaitable<Result<std::string>> AuthSession::fresh_access_token() {
  auto token = keys_.get_secret(Provider::Session);
  if (token && !token->empty()) {
    auto expiry = token_expiry(*token);
    // A token counts as fresh only with more than 120 seconds left. For example, exp 1000 at now
    // 890 leaves 110, so it is refreshed.
    if (expiry && *expiry - now_unix() > 120) co_return *token;
  }
  (void)co_await refresh_session_tokens();
  auto again = keys_.get_secret(Provider::Session);
  if (again && !again->empty()) co_return *again;
  co_return fail(AppError::other("not signed in"));
}

asio::awaitable<Result<bool>> AuthSession::refresh_session_tokens() {
  co_await refresh_guard_.lock();
  // AsyncUnlock releases the guard when the coroutine leaves this scope, on every co_return.
  // Callers queue behind one another and then usually hit the 30-second window.
  AsyncUnlock unlock(refresh_guard_);
  co_return co_await refresh_holding_guard();
}

asio::awaitable<Result<bool>> AuthSession::refresh_holding_guard() {
  if (last_refresh_) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->now_monotonic() -
                                                                  *last_refresh_);
    // Example: a second caller arriving 5 seconds after a successful refresh sends nothing and
    // only reports whether a session is stored.
    if (since.count() < 30) co_return session_.has_session();
  }
  auto refresh = keys_.get_secret(Provider::SessionRefresh);
  if (!refresh || refresh->empty()) {
    auto resigned = co_await silent_resignin();
    // With no refresh token, the remembered credentials are tried. An error from that attempt
    // becomes false here, not a failure.
    co_return resigned.value_or(false);
  }
  nlohmann::ordered_json body{{"refresh_token", *refresh}};
  auto answer = co_await call("POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt,
                              json_text(body), 10s);
  // A transport failure returns without touching the stored tokens.
  if (!answer) co_return fail(answer.error());
  const long status = answer->status;

  if (is_success(status)) {
    auto pair = parse_token_response(answer->body);
    if (!pair) {
      co_return fail(AppError::other(fmt::format("refresh parse error: {} (body {} bytes)",
                                                 pair.error(), answer->body.size())));
    }
    if (auto stored = store_pair(*pair); !stored) co_return fail(stored.error());
    // The timestamp is set only after both tokens were stored.
    last_refresh_ = options_.clock->now_monotonic();
    co_return true;
  }
  if (is_refusal(status)) {
    (void)keys_.set_secret(Provider::Session, "");
    (void)keys_.set_secret(Provider::SessionRefresh, "");
    auto resigned = co_await silent_resignin();
    if (resigned && *resigned) {
      spdlog::info("refresh failed but silent re-signin recovered the session");
      telemetry("heal.resignin", nlohmann::ordered_json::object());
      last_refresh_ = options_.clock->now_monotonic();
      co_return true;
    }
    telemetry("auth.refresh_rejected", {{"status", status}});
  }
  // A 5xx, 408 or 429, or a refusal that re-sign-in did not heal, ends here. Only a refusal has
  // cleared the tokens.
  co_return fail(AppError::other(fmt::format("refresh failed ({})", status_text(status))));
}

asio::awaitable<Result<bool>> AuthSession::silent_resignin() {
  auto remembered = session_.snapshot();
  // Missing or empty credentials give false, not an error.
  if (!remembered.email || remembered.email->empty() || !remembered.password ||
      remembered.password->empty()) {
    co_return false;
  }
  auto answer = co_await password_grant(*remembered.email, *remembered.password);
  if (!answer) co_return fail(answer.error());
  const long status = answer->status;
  if (is_success(status)) {
    auto pair = parse_token_response(answer->body);
    if (!pair) {
      co_return fail(AppError::other(fmt::format("re-signin parse error: {}", pair.error())));
    }
    if (auto stored = store_pair(*pair); !stored) co_return fail(stored.error());
    spdlog::info("silent re-signin succeeded");
    co_return true;
  }
  if (is_refusal(status)) {
    spdlog::warn("silent re-signin rejected by Supabase ({}), clearing creds", status_text(status));
    (void)session_.remember_credentials("", "");
  }
  co_return fail(AppError::other(fmt::format("silent re-signin failed ({})", status_text(status))));
}

asio::awaitable<Result<void>> AuthSession::password_signin(std::string email,
                                                           std::string password) {
  auto answer = co_await password_grant(email, password);
  if (!answer) co_return fail(answer.error());
  const long status = answer->status;
  if (is_success(status)) {
    auto pair = parse_token_response(answer->body);
    if (!pair)
      co_return fail(AppError::other(fmt::format("sign-in parse error: {}", pair.error())));
    if (auto stored = store_pair(*pair); !stored) co_return fail(stored.error());
    // The password is remembered only after the tokens were stored. A failure to remember fails
    // the sign-in, although the new tokens stay stored.
    auto remembered = session_.remember_credentials(email, password);
    if (!remembered) co_return fail(remembered.error());
    co_return Result<void>{};
  }
  if (is_refusal(status)) spdlog::warn("password sign-in rejected ({})", status_text(status));
  co_return fail(AppError::other(fmt::format("sign-in failed ({})", status_text(status))));
}

asio::awaitable<UserLookup> AuthSession::lookup_session_user() {
  // Read before waiting: it tells whether this call overlapped an early lookup. In that case even
  // a failed early answer is reused.
  const bool came_while_early_ran = early_running_.load();
  co_await early_guard_.lock();  // only waits while an early lookup is under way
  // The guard is only a barrier here, so it is released at once.
  early_guard_.unlock();
  auto token = keys_.get_secret(Provider::Session);
  // No readable token gives the same default answer as a non-2xx reply.
  if (!token) co_return UserLookup{};
  std::optional<EarlyLookup> early;
  {
    std::lock_guard lock(early_mutex_);
    // The swap empties early_, so one early answer serves at most one lookup.
    early.swap(early_);
  }
  // The early answer is reused when it was fetched for this same token and either did not fail,
  // overlapped this call, or failed at most 3 seconds ago. For example, a 5-second-old failure
  // that did not overlap leads to a new fetch with one retry.
  if (early && early->token == *token &&
      (early->answer.kind != UserLookup::Kind::Failed || came_while_early_ran ||
       options_.clock->now_monotonic() - early->done <= 3s)) {
    co_return std::move(early->answer);
  }
  co_return co_await fetch_user(std::move(*token), true);
}

asio::awaitable<void> AuthSession::look_up_early() {
  auto token = keys_.get_secret(Provider::Session);
  if (!token || token->empty()) co_return;
  auto expiry = token_expiry(*token);
  // Uses the same 120-second margin as fresh_access_token. A token that would be refreshed first
  // gets no early lookup.
  if (!expiry || *expiry - now_unix() <= 120) co_return;
  // The flag is set before waiting on the guard, so a lookup_session_user that starts meanwhile
  // counts as overlapping.
  early_running_.store(true);
  co_await early_guard_.lock();
  AsyncUnlock unlock(early_guard_);
  UserLookup answer = co_await fetch_user(*token, true);
  {
    std::lock_guard lock(early_mutex_);
    // Saved with the token it was fetched for and the monotonic time, which lookup_session_user
    // compares.
    early_ = EarlyLookup{std::move(*token), std::move(answer), options_.clock->now_monotonic()};
  }
  early_running_.store(false);
}

asio::awaitable<UserLookup> AuthSession::lookup_user(std::string token) {
  co_return co_await fetch_user(std::move(token), false);
}

asio::awaitable<UserLookup> AuthSession::fetch_user(std::string token, bool retry_once) {
  if (token.empty()) co_return UserLookup{};
  if (!header_value_ok(token)) {  // refused locally: a retry would change nothing
    co_return UserLookup{UserLookup::Kind::Failed, std::nullopt,
                         AppError::other("the access token holds a line break; nothing was sent")};
  }
  auto answer = co_await call("GET", "/auth/v1/user", token, std::nullopt, 8s);
  // Only transport errors are retried, once, after 600 ms. lookup_user never retries.
  if (!answer && retry_once) {
    spdlog::warn("identity lookup failed ({}); retrying once", fmt_app_error(answer.error()));
    co_await pause_for(600ms);
    answer = co_await call("GET", "/auth/v1/user", token, std::nullopt, 8s);
  }
  if (!answer) co_return UserLookup{UserLookup::Kind::Failed, std::nullopt, answer.error()};
  // Any non-2xx reply, 401 included, gives the default answer rather than Failed.
  if (!is_success(answer->status)) co_return UserLookup{};
  auto user = parse_session_user(answer->body);
  if (!user) {
    co_return UserLookup{UserLookup::Kind::Failed, std::nullopt, AppError::other(user.error())};
  }
  co_return UserLookup{UserLookup::Kind::Found, std::move(*user), std::nullopt};
}

asio::awaitable<Result<void>> AuthSession::set_password(std::string password) {
  // The token is refreshed first when needed; without a usable token, nothing is sent.
  auto token = co_await fresh_access_token();
  if (!token) co_return fail(token.error());
  // The body sets the password and a flag under "data".
  nlohmann::ordered_json body{{"password", password}, {"data", {{"password_set", true}}}};
  auto answer = co_await call("PUT", "/auth/v1/user", *token, json_text(body), 10s);
  if (!answer) co_return fail(answer.error());
  if (!is_success(answer->status)) {
    // The log carries the error code, or "unknown", never the password.
    auto code = parse_auth_error(answer->body).value_or("unknown");
    spdlog::warn("set password rejected ({}, {})", status_text(answer->status), code);
    co_return fail(AppError::other(
        fmt::format("set password failed ({}, {})", status_text(answer->status), code)));
  }
  std::optional<std::string> email;
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("email");
    if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      email = it->get<std::string>();
    }
  }
  // The email comes from the reply, or else from the session record. With neither, the password is
  // set on the service but not remembered, and the call still succeeds.
  if (!email) email = session_.account_email();
  if (!email) {
    spdlog::warn("password set, but no email to store it under");
    co_return Result<void>{};
  }
  auto remembered = session_.remember_credentials(*email, password);
  if (!remembered) co_return fail(remembered.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> AuthSession::signup_locale() {
  auto lookup = co_await lookup_session_user();
  switch (lookup.kind) {
    case UserLookup::Kind::Failed:
      // Every Failed answer built in fetch_user carries an error, so this dereference has a value.
      co_return fail(*lookup.error);
    case UserLookup::Kind::Declined:
      co_return std::optional<std::string>{};
    case UserLookup::Kind::Found:
      break;
  }
  // A Found answer always carries a user, as built in fetch_user.
  const auto& metadata = lookup.user->user_metadata;
  if (metadata && metadata->is_object()) {
    auto it = metadata->find("locale");
    // Only a non-empty string counts as a locale; anything else gives none.
    if (it != metadata->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      co_return std::optional<std::string>(it->get<std::string>());
    }
  }
  co_return std::optional<std::string>{};
}

asio::awaitable<bool> AuthSession::refresh_session(SettingsHolder& settings) {
  auto refreshed = co_await refresh_session_tokens();
  bool result = false;
  if (!refreshed) {
    spdlog::warn("session refresh failed: {}", fmt_app_error(refreshed.error()));
    // A failed refresh still counts as signed in while a session is stored, for example when the
    // service is unreachable.
    result = session_.has_session();
  } else {
    result = *refreshed || session_.has_session();
  }
  if (!result) {
    Settings current = settings_snapshot(settings);
    // Without a session, the stored user email and name are cleared. Settings are only written
    // when there is something to clear, and the write's result is ignored.
    if (current.user_email || current.user_name) {
      (void)modify_settings(settings, [](Settings& s) {
        s.user_email.reset();
        s.user_name.reset();
      });
    }
  }
  co_return result;
}

// ---- process-wide ----

namespace {
std::mutex g_auth_mutex;
// Guarded by g_auth_mutex. auth() returns a shared_ptr copy, so a holder keeps its session alive
// after install_auth_session replaces it.
std::shared_ptr<AuthSession> g_auth;
}  // namespace

std::shared_ptr<AuthSession> auth() {
  std::lock_guard lock(g_auth_mutex);
  return g_auth;
}

std::shared_ptr<AuthSession> make_auth_session(std::shared_ptr<SessionStore> session,
                                               std::shared_ptr<platform::Clock> clock,
                                               std::shared_ptr<Runtime> runtime) {
  AuthSession::Options options;
  options.session = std::move(session);
  options.clock = std::move(clock);
  options.runtime = std::move(runtime);
  // Telemetry is left empty, so events go to telemetry_capture.
  return std::make_shared<AuthSession>(std::move(options));
}

void install_auth_session(std::shared_ptr<AuthSession> auth) {
  std::lock_guard lock(g_auth_mutex);
  g_auth = std::move(auth);
}

}  // namespace sorv_lib
