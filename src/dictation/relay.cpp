/*
 * Runs one take's transcription against the relay and the pieces around it. relay_transcribe
 * checks the URL, gets an access token, builds the form and posts it to "{base}/transcribe"
 * through the shared client of the process-wide Relay. The first send can get one network retry,
 * which may switch to the IPv4-only client for good; then a 5xx answer gets one retry after the
 * pause, then a 401 gets one retry after a session refresh, so at most four sends go out.
 * read_relay_answer turns the last answer into a ProxyResult or an AppError, with
 * parse_refusal_body reading refusal bodies. DateReader and parse_rfc2822_date read the answer's
 * "Date" header for check_clock_skew, and timed_send is a separate probe for the connection test.
 */
#include "dictation/relay.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/keys.h"
#include "dictation/relay_errors.h"
#include "ground/json_reader.h"
#include "ground/runtime.h"
#include "ground/step_trace.h"
#include "ground/text.h"
#include "net/url_rules.h"

namespace sorv_lib {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool is_success(long status) {
  return status >= 200 && status <= 299;
}
bool is_server_error(long status) {
  return status >= 500 && status <= 599;
}

// Uses the env's sink when one is set, else the process-wide telemetry_capture with a callback
// that ignores its bool result.
void send_telemetry(const RelayEnv& env, const std::string& name,
                    nlohmann::ordered_json properties) {
  if (env.telemetry) {
    env.telemetry(name, std::move(properties));
  } else {
    telemetry_capture(name, std::move(properties), [](bool) {});
  }
}

// Without a language function the notices and network error messages fall back to "en".
std::string current_language(const RelayEnv& env) {
  return env.ui_language ? env.ui_language() : std::string("en");
}

// ---- answer members ----

// The relay's refusal body; anything that is not such an object counts as all absent.
struct RefusalBody {
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<bool> email_sent;
};

// Parses with exceptions off, so malformed text comes back discarded and yields an empty body. A
// null member counts as absent, but any present member of the wrong type empties the whole body:
// {"error": 5, "code": "verify_required"} gives neither a message nor the code.
RefusalBody parse_refusal_body(std::string_view body) {
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  RefusalBody out;
  // The loop pairs each member name with the field it fills, so "error" and "code" share one type
  // check.
  for (auto [name, field] : {std::pair{"error", &out.error}, std::pair{"code", &out.code}}) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *field = it->get<std::string>();
  }
  auto sent = doc.find("email_sent");
  if (sent != doc.end() && !sent->is_null()) {
    if (!sent->is_boolean()) return {};
    out.email_sent = sent->get<bool>();
  }
  return out;
}

// ---- dates ----

class DateReader {
 public:
  // A forward-only cursor over the text. number() advances past the digits it read even when it
  // then fails, which is harmless because every caller gives up on a failure.
  explicit DateReader(std::string_view text) : t_(text) {}

  // Only ASCII space, tab, CR and LF count here; other white space ends the skip.
  void skip_space() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) {
      ++i_;
    }
  }
  bool at_end() const { return i_ >= t_.size(); }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Returns '\0' at the end, so callers can test the next character without checking the length
  // first.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  // Digits, between min and max of them.
  std::optional<std::int64_t> number(std::size_t min, std::size_t max,
                                     std::size_t* count = nullptr) {
    // Reads at most `max` digits and leaves the rest: with max 2, "123" yields 12 and stops before
    // the "3". Nine digits at most keeps v far inside int64.
    std::size_t start = i_;
    std::int64_t v = 0;
    while (i_ < t_.size() && i_ - start < max && std::isdigit(static_cast<unsigned char>(t_[i_]))) {
      v = v * 10 + (t_[i_] - '0');
      ++i_;
    }
    if (i_ - start < min) return std::nullopt;
    if (count) *count = i_ - start;
    return v;
  }
  // ASCII letters only, lower-cased. It returns an empty string without moving when the cursor is
  // not on a letter.
  std::string word() {
    std::size_t start = i_;
    while (i_ < t_.size() && std::isalpha(static_cast<unsigned char>(t_[i_]))) ++i_;
    return ascii_lowercase(t_.substr(start, i_ - start));
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// Minutes east of UTC for the zone names of RFC 2822's obsolete syntax.
std::optional<int> zone_minutes(const std::string& name) {
  static const std::pair<const char*, int> kZones[] = {
      {"ut", 0},        {"gmt", 0},       {"utc", 0},       {"est", -5 * 60},
      {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60},
      {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}};
  for (const auto& [n, m] : kZones) {
    if (name == n) return m;
  }
  // Military single letters (except "j") carry no reliable meaning: they read as -0000.
  if (name.size() == 1 && name[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

// ---- answers ----

std::expected<ProxyResult, std::string> parse_proxy_result(std::string_view body) {
  // Uses the throwing parse so that the error can name the byte offset; the body itself is never
  // quoted.
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("not JSON (error at byte {})", e.byte));
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));
  ProxyResult out;
  // raw, text and language are each read with json_reader::required_string; a failed read ends the
  // parse with the reader's error.
  for (auto [name, field] : {std::pair{"raw", &out.raw}, std::pair{"text", &out.text},
                             std::pair{"language", &out.language}}) {
    SORV_JSON_READ(text, json_reader::required_string(doc, name));
    *field = std::move(text);
  }
  SORV_JSON_READ(duration, json_reader::required_member(doc, "duration_seconds"));
  // Any JSON number is accepted, integer or floating, and read as a double.
  if (!duration->is_number()) return std::unexpected(json_reader::invalid_type(*duration, "f64"));
  out.duration_seconds = duration->get<double>();
  SORV_JSON_READ(words, json_reader::required_i64(doc, "word_count"));
  out.word_count = words;

  // An absent or null "timings" leaves out.timings empty. Otherwise it must be an object, and each
  // of its seven members is read as a nullable integer.
  if (const json* timings = json_reader::nullable_member(doc, "timings")) {
    if (!timings->is_object()) {
      return std::unexpected(json_reader::invalid_type(*timings, "struct ServerTimings"));
    }
    ServerTimings t;
    const std::pair<const char*, std::optional<std::int64_t>*> members[] = {
        {"auth_ms", &t.auth_ms},    {"userrow_ms", &t.userrow_ms}, {"prep_ms", &t.prep_ms},
        {"stt_ms", &t.stt_ms},      {"cleanup_ms", &t.cleanup_ms}, {"total_ms", &t.total_ms},
        {"server_ms", &t.server_ms}};
    for (const auto& [name, field] : members) {
      SORV_JSON_READ(value, json_reader::nullable_i64(*timings, name));
      *field = value;
    }
    out.timings = t;
  }
  return out;
}

// The message counts only when "error" is still non-empty after trimming. verify_required wins
// over the message and yields Blocked, with an empty message and email_sent false when either is
// absent. Without a code or message, status 403 and body "nope" give "proxy_4xx (403): nope".
AppError parse_transcribe_response(long status, std::string_view body) {
  RefusalBody refusal = parse_refusal_body(body);
  std::optional<std::string> message;
  if (refusal.error) {
    std::string trimmed = trim_unicode(*refusal.error);
    if (!trimmed.empty()) message = std::move(trimmed);
  }
  if (refusal.code == "verify_required") {
    return AppError::blocked({message.value_or(""), refusal.email_sent.value_or(false)});
  }
  if (message) return AppError::stt(*message);
  return AppError::stt(fmt::format("proxy_4xx ({}): {}", status, body));
}

// ---- clients ----

Result<HttpClient> Relay::ensure_proxy_client() {
  // The lock is held while the client is built, so concurrent first callers end up sharing one
  // client. primary_ is set only after a successful build, so the next call tries again after a
  // failure.
  std::lock_guard lock(clients_mutex_);
  if (primary_) return *primary_;
  auto built =
      http_client_builder().pool_idle_timeout(15s).pool_max_connections(2).no_redirects().build();
  if (!built) return fail(AppError::http(built.error().text()));
  primary_ = *built;
  return *built;
}

Result<HttpClient> Relay::fallback_http_client() {
  std::lock_guard lock(clients_mutex_);
  if (fallback_) return *fallback_;
  auto built = http_client_builder()
                   .pool_idle_timeout(15s)
                   .pool_max_connections(2)
                   .local_address("0.0.0.0")
                   .no_redirects()
                   .build();
  if (!built) return fail(AppError::http(built.error().text()));
  fallback_ = *built;
  return *built;
}

Result<HttpClient> Relay::proxy_client() {
  // The switch is one-way, so once it is on every later exchange uses the IPv4-only client.
  return fallback_on() ? fallback_http_client() : ensure_proxy_client();
}

Relay& relay() {
  static Relay* instance = new Relay();  // lives until the process ends
  return *instance;
}

// ---- backend URL ----

std::string relay_base_url(std::string_view proxy_url) {
  while (!proxy_url.empty() && proxy_url.back() == '/') proxy_url.remove_suffix(1);
  // Every trailing slash goes: a URL ending in "//" loses both, and a URL made only of slashes
  // becomes empty.
  return std::string(proxy_url);
}

// ---- server clock ----

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  // The weekday is optional. When present it must be followed by a comma and must match the date.
  DateReader r(text);
  r.skip_space();
  std::optional<int> weekday;
  if (std::isalpha(static_cast<unsigned char>(r.peek()))) {
    static const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    const std::string name = r.word();
    for (int i = 0; i < 7; ++i) {
      // The index follows the C encoding (0 is Sunday), so it can be compared with
      // weekday::c_encoding() below.
      if (name == kDays[i]) weekday = i;
    }
    if (!weekday) return std::nullopt;
    r.skip_space();
    if (!r.take(',')) return std::nullopt;
    r.skip_space();
  }
  auto day = r.number(1, 2);
  if (!day) return std::nullopt;
  r.skip_space();
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month_name = r.word();
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (month_name == kMonths[i]) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  r.skip_space();
  std::size_t year_digits = 0;
  // The year takes 2 to 9 digits. year_digits records how many so the obsolete short forms can be
  // widened.
  auto year = r.number(2, 9, &year_digits);
  if (!year) return std::nullopt;
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;  // obsolete two-digit years
  // Three-digit years count from 1900, so "105" becomes 2005.
  if (year_digits == 3) *year += 1900;
  r.skip_space();
  auto hour = r.number(2, 2);
  if (!hour || !r.take(':')) return std::nullopt;
  auto minute = r.number(2, 2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  // Seconds are optional: "10:15" reads as 10:15:00.
  if (r.take(':')) {
    auto s = r.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  r.skip_space();
  int zone = 0;
  // Numeric zone, hours then minutes, signed: "+0130" gives 90 minutes and "-0500" gives -300. The
  // minutes must be at most 59, but the hours are not bounded.
  if (r.peek() == '+' || r.peek() == '-') {
    const bool east = r.take('+');
    if (!east) r.take('-');
    auto hh = r.number(2, 2);
    auto mm = hh ? r.number(2, 2) : std::nullopt;
    if (!hh || !mm || *mm > 59) return std::nullopt;
    zone = static_cast<int>(*hh * 60 + *mm) * (east ? 1 : -1);
  } else {
    // Named zones are matched lower-cased: "GMT" gives 0, and "Z", a single letter other than "j",
    // also gives 0. A missing zone gives an empty word and fails.
    auto named = zone_minutes(r.word());
    if (!named) return std::nullopt;
    zone = *named;
  }
  r.skip_space();
  // Anything left after the zone, other than white space, rejects the whole date.
  if (!r.at_end()) return std::nullopt;

  // A year past what the calendar type holds is no usable date either.
  if (*year > static_cast<int>(std::chrono::year::max())) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() rejects days such as 30 Feb. A second of 60 is allowed for a leap second.
  if (!date.ok() || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const std::chrono::sys_days midnight{date};
  if (weekday && std::chrono::weekday(midnight).c_encoding() != static_cast<unsigned>(*weekday)) {
    return std::nullopt;
  }
  const std::int64_t days = midnight.time_since_epoch().count();
  // Local time minus the zone offset gives UTC. "Thu, 01 Jan 1970 01:00:00 +0100" gives 0*86400 +
  // 3600 - 60*60 = 0.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - zone * 60;
}

// offset is server minus local seconds. A server 100 s ahead stores 100, while 20 s or three days
// off stores 0. exchange returns the previous offset, so "clock.skew" goes out only on the step
// from zero to non-zero, not on every skewed answer.
void check_clock_skew(const std::optional<std::string>& date, platform::WallTime now,
                      const TelemetrySink& telemetry) {
  if (!date) return;
  auto server = parse_rfc2822_date(*date);
  if (!server) return;
  const std::int64_t local =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t offset = *server - local;
  const std::int64_t size = offset < 0 ? -offset : offset;
  if (size < 30 || size > 172'800) offset = 0;
  const std::int64_t previous = exchange_server_clock_offset(offset);
  if (offset != 0 && previous == 0) {
    nlohmann::ordered_json properties{{"offset_secs", offset}};
    if (telemetry) {
      telemetry("clock.skew", std::move(properties));
    } else {
      telemetry_capture("clock.skew", std::move(properties), [](bool) {});
    }
  }
}

// ---- notices ----

void emit_retrying(platform::AppHandle& app, std::string_view cause) {
  app.emit_all("sorv:retrying", std::string(cause));
}

// The telemetry copy of the display text is cut with utf8_prefix at 500. The notice time is marked
// before "sorv:blocked" is emitted, and the take's follow-up is scheduled 5.2 s later.
void handle_refusal(const RelayEnv& env, const BlockedRefusal& refusal) {
  const std::string display = fmt_app_error(AppError::blocked(refusal));
  spdlog::info("{}", display);
  send_telemetry(env, "dictation.verify_required",
                 {{"code", "verify_required"},
                  {"full_message", utf8_prefix(display, 500)},
                  {"email_sent", refusal.verification_sent}});
  if (env.take) env.take->mark_notice_time();
  if (env.app) {
    env.app->emit_all("sorv:blocked",
                      nlohmann::ordered_json{{"code", "verify_required"},
                                             {"email_sent", refusal.verification_sent},
                                             {"message", refusal.message},
                                             {"lang", current_language(env)}});
  }
  if (env.take) env.take->schedule_follow_up(5200ms);
}

// ---- the exchange ----

asio::awaitable<Result<HttpResponse>> post_transcribe(Runtime& runtime, HttpClient client,
                                                      std::string url, std::string token,
                                                      std::chrono::milliseconds limit,
                                                      std::string content_type,
                                                      std::vector<BodyPiece> body) {
  // request.timeout is the whole-upload limit chosen from the audio size. max_body caps how much
  // of the answer is read.
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", std::move(content_type)}};
  request.body_pieces = std::move(body);
  request.timeout = limit;
  request.max_body = kRelayBodyCap;
  co_return co_await send_async(runtime, std::move(client), std::move(request));
}

namespace {

// The access token, refreshed first when it expires within two minutes. A refresh that fails
// leaves the stored token, which then meets the 401 handling of the exchange.
asio::awaitable<Result<std::string>> relay_access_token(const RelayEnv& env, KeyStore& keys) {
  // A key-store failure other than MissingKey is reported as transient, with its details. A
  // missing or empty token asks the user to sign in instead.
  auto stored = keys.get_secret(Provider::Session);
  if (!stored && stored.error().kind() != AppError::Kind::MissingKey) {
    spdlog::warn("keychain read failed: {}", fmt_app_error(stored.error()));
    co_return fail(AppError::other(
        fmt::format("Couldn't read your session from {} (transient). Retry in a moment. "
                    "Details: {}",
                    "the session file", fmt_app_error(stored.error()))));
  }
  if (!stored || stored->empty()) {
    co_return fail(AppError::other("Sign in to start dictating — open Settings → Account."));
  }
  std::string token = *stored;
  auto expiry = token_expiry(token);
  // A token with no readable expiry, or with less than 121 s left, is refreshed first; 120 s left
  // already refreshes.
  if (!expiry || *expiry - env.auth->now_unix() < 121) {
    auto fresh = co_await env.auth->fresh_access_token();
    if (fresh) token = *fresh;
  }
  co_return token;
}

// "{wall-clock nanoseconds}-{request number}", both in hexadecimal.
std::string relay_request_id(Relay& relay) {
  // A system clock before the epoch gives 0 nanoseconds instead of a negative count. A counter
  // value of 10 shows as "-a".
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0
          ? 0ULL
          : static_cast<unsigned long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return fmt::format("{:x}-{:x}", nanos, relay.next_request_number());
}

// One upload of the form, sent again as the retries need it.
struct RelayExchange {
  // A reference to the env: the exchange lives inside relay_transcribe's frame, which owns env by
  // value.
  const RelayEnv& env;
  std::string url;
  RelayUpload upload;
  std::size_t audio_bytes = 0;
  std::chrono::milliseconds limit{};

  // url, content_type and body are passed by value from const members, so each send gets its own
  // copy and the same form can be sent again.
  asio::awaitable<Result<HttpResponse>> send(HttpClient client, std::string bearer) const {
    return post_transcribe(*env.runtime, std::move(client), url, std::move(bearer), limit,
                           upload.content_type, upload.body);
  }
};

// Network retry: once, after the retry pause, on the IPv4-only client when the failure
// suggests it. A second failure is the user's network error.
asio::awaitable<Result<HttpResponse>> retry_after_network_error(const RelayExchange& exchange,
                                                                HttpClient first_client,
                                                                AppError first_error,
                                                                std::string token) {
  const RelayEnv& env = exchange.env;
  Relay& relay = *env.relay;
  // The IPv4 client is tried only while the switch is still off and the failure class calls for
  // it; otherwise the retry reuses the first client.
  const char* first_class = classify_network_error(first_error);
  const bool use_fallback = !relay.fallback_on() && use_fallback_for(first_class);
  spdlog::warn("proxy network error ({}): {} — auto-retry in 2s (ipv4={})", first_class,
               fmt_app_error(first_error), use_fallback);
  relay.set_retry_code(RelayRetry::Network);
  if (env.app) emit_retrying(*env.app, "network");
  co_await pause_for(env.tuning.retry_pause);
  HttpClient retry_client = std::move(first_client);
  if (use_fallback) {
    auto fallback = relay.fallback_http_client();
    // If the fallback client cannot be built, the exchange ends with that build error and no retry
    // is sent.
    if (!fallback) co_return fail(fallback.error());
    retry_client = *fallback;
  }
  auto answer = co_await exchange.send(retry_client, token);
  // Only a retry that got an answer through the fallback turns the switch on for good.
  if (answer && use_fallback) relay.set_fallback_on();
  send_telemetry(env, "heal.proxy_retry",
                 {{"kind", "network"},
                  {"first", first_class},
                  {"ipv4", use_fallback},
                  {"healed", answer.has_value()}});
  if (!answer) {
    spdlog::warn("proxy unreachable after retry: {}", fmt_app_error(answer.error()));
    const char* second_class = classify_network_error(answer.error());
    send_telemetry(env, "net.upload_failed",
                   {{"kind", second_class}, {"bytes", exchange.audio_bytes}});
    // The user-facing message is chosen from the second failure's class, in the UI language.
    co_return fail(AppError::other(network_error_message(second_class, current_language(env))));
  }
  co_return answer;
}

// Server error retry: once, after the retry pause, on the client the process uses now (a
// healed network retry has just switched it).
asio::awaitable<Result<HttpResponse>> retry_after_server_error(const RelayExchange& exchange,
                                                               long status, std::string token) {
  const RelayEnv& env = exchange.env;
  spdlog::warn("proxy {} — auto-retry in 2s", status_text(status));
  env.relay->set_retry_code(RelayRetry::ServerError);
  send_telemetry(env, "heal.proxy_retry", {{"kind", "5xx"}});
  if (env.app) emit_retrying(*env.app, "5xx");
  co_await pause_for(env.tuning.retry_pause);
  // The retry reuses the original token. proxy_client picks the fallback if the network retry
  // before it turned the switch on.
  auto client = env.relay->proxy_client();
  if (!client) co_return fail(client.error());
  co_return co_await exchange.send(*client, std::move(token));
}

// Expired session: refresh once and send again with the new token.
asio::awaitable<Result<HttpResponse>> retry_with_refreshed_session(const RelayExchange& exchange,
                                                                   KeyStore& keys) {
  const RelayEnv& env = exchange.env;
  spdlog::info("proxy 401 — attempting silent refresh");
  env.relay->set_retry_code(RelayRetry::Refresh);
  // Both a failed refresh and a refresh that reports false end the exchange with
  // auth_refresh_failed.
  auto refreshed = co_await env.auth->refresh_session_tokens();
  if (!refreshed || !*refreshed) {
    co_return fail(AppError::other("auth_refresh_failed: try the dictation again in a moment."));
  }
  // The new token is read back from the key store rather than taken from the refresh result.
  auto renewed = keys.get_secret(Provider::Session);
  if (!renewed) co_return fail(renewed.error());
  auto client = env.relay->proxy_client();
  if (!client) co_return fail(client.error());
  co_return co_await exchange.send(*client, *renewed);
}

// The final answer read: the transcript of a 2xx, or the error its status means.
Result<ProxyResult> read_relay_answer(const HttpResponse& answer, long* refusal_status) {
  // Order matters: a 401 here is one that survived the refresh retry, and a 5xx one that survived
  // the server retry. After those come redirects, then 2xx, and everything else is a refusal.
  const long status = answer.status;
  const std::string body = utf8_lossy(answer.body);
  if (status == 401) return fail(AppError::other("auth_rejected: " + body));
  if (is_server_error(status)) {
    return fail(AppError::stt(fmt::format("proxy_5xx ({}): {}", status_text(status), body)));
  }
  // Redirects are not followed: the recording goes to the configured relay or nowhere.
  if (status >= 300 && status <= 399) {
    return fail(AppError::stt(
        fmt::format("proxy_redirect ({}): the relay sent the dictation elsewhere; it was not "
                    "re-sent",
                    status_text(status))));
  }
  if (is_success(status)) {
    auto result = parse_proxy_result(body);
    if (!result) {
      // The body holds the user's words: its length only, in the log and in the error.
      spdlog::warn("proxy answer {} could not be read: {} ({} bytes{})", status, result.error(),
                   answer.body.size(), answer.truncated ? ", cut at the read limit" : "");
      return fail(AppError::stt(fmt::format("proxy_parse_error: {} (body: {} bytes)",
                                            result.error(), answer.body.size())));
    }
    return std::move(*result);
  }
  spdlog::warn("proxy refused the dictation ({}): {}", status_text(status), body);
  // Only the refusal path writes the status; every other outcome leaves the 0 set by
  // relay_transcribe.
  if (refusal_status) *refusal_status = status;
  return fail(parse_transcribe_response(status, body));
}

}  // namespace

asio::awaitable<Result<ProxyResult>> relay_transcribe(RelayEnv env, EncodedAudio audio,
                                                      RelayFormOptions options,
                                                      std::string proxy_url, long* refusal_status) {
  Relay& relay = *env.relay;
  // Reset first, so that every early failure leaves 0 behind.
  if (refusal_status) *refusal_status = 0;
  if (auto ok = check_relay_url(proxy_url); !ok) co_return fail(ok.error());
  KeyStore keys(nullptr, *env.session);  // session kinds only
  trace_step("relay starts");
  auto token = co_await relay_access_token(env, keys);
  if (!token) co_return fail(token.error());
  trace_step("token");

  // Cleared before the first send, so retry_code() reports only the retries of this exchange.
  relay.set_retry_code(RelayRetry::None);
  // The audio is checked only after the token, so a signed-out user with empty audio gets the
  // sign-in error.
  if (!audio.bytes) co_return fail(AppError::audio("no audio to send"));
  auto first_client = relay.proxy_client();
  if (!first_client) co_return fail(first_client.error());

  RelayExchange exchange{.env = env, .url = relay_base_url(proxy_url) + "/transcribe"};
  exchange.upload = build_relay_form(audio, relay_request_id(relay), options);
  exchange.audio_bytes = audio.bytes->size();
  // The time limit grows with the encoded audio size through the tuning function.
  exchange.limit = env.tuning.time_limit(exchange.audio_bytes);
  trace_step("form built");

  auto answer = co_await exchange.send(*first_client, *token);
  if (!answer) {
    answer = co_await retry_after_network_error(exchange, *first_client, answer.error(), *token);
    if (!answer) co_return fail(answer.error());
  }
  // The Date header is read once, from the first answer that arrived, even when that answer is a
  // 5xx.
  check_clock_skew(usable_date_header(*answer), env.clock->now_wall(), env.telemetry);
  if (is_server_error(answer->status)) {
    answer = co_await retry_after_server_error(exchange, answer->status, *token);
    if (!answer) co_return fail(answer.error());
  }
  // A 401 here can come from the first send or from the 5xx retry.
  if (answer->status == 401) {
    answer = co_await retry_with_refreshed_session(exchange, keys);
    if (!answer) co_return fail(answer.error());
  }
  co_return read_relay_answer(*answer, refusal_status);
}

// The time is measured on the steady clock and truncated to whole milliseconds. A failed send
// gives its failure class as detail, with ok left false.
asio::awaitable<TimedSend> timed_send(Runtime& runtime, HttpClient client, HttpRequest request) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await send_async(runtime, std::move(client), std::move(request));
  TimedSend out;
  out.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  if (!answer) {
    out.detail = classify_network_error(answer.error());
  } else {
    out.detail = std::to_string(answer->status);
    out.ok = is_success(answer->status);
  }
  co_return out;
}

}  // namespace sorv_lib
