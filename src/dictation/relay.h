// The relay exchange of a take: the take's audio and choices go as one multipart form to
// "{backend}/transcribe" and come back as the raw transcript, the processed text and the
// detected language. Around it: the two shared relay clients (the primary one and an
// IPv4-only fallback that a healed network retry switches to for good), one retry each for
// a network failure, a server error and an expired session, the server clock check on the
// "Date" header, the verification refusal and its notice, and a timed probe for the
// connection test.
//
// `Relay` holds the process-wide values of the exchange; `relay()` is the process's own and
// tests make their own. The exchange is a coroutine on the runtime; it holds no lock while
// it waits on the network or sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/session.h"
#include "auth/session_store.h"
#include "dictation/relay_form.h"
#include "dictation/relay_timing.h"
#include "dictation/take_link.h"
#include "ground/error.h"
#include "ground/runtime.h"
#include "net/http.h"
#include "net/telemetry.h"
#include "platform/app_handle.h"
#include "platform/clock.h"

namespace sorv_lib {

// The relay's answer to a transcription.
struct ProxyResult {
  std::string raw;
  std::string text;
  std::string language;
  double duration_seconds = 0;
  std::int64_t word_count = 0;
  std::optional<ServerTimings> timings;
  bool operator==(const ProxyResult&) const = default;
};

// Reads a 2xx answer body. The error names what was wrong (a byte offset, a member) and
// never quotes the body, which holds the user's words.
std::expected<ProxyResult, std::string> parse_proxy_result(std::string_view body);

// At most this much of a relay answer body is read.
inline constexpr std::size_t kRelayBodyCap = 1 << 20;

// The process-wide values of the relay exchange. Thread-safe.
class Relay {
 public:
  // The primary client, built on first use: pooled connections idle for at most 15 s, at
  // most two kept. A failed build is not remembered.
  Result<HttpClient> ensure_proxy_client();
  // The same, with every connection bound to 0.0.0.0 so it only speaks IPv4.
  Result<HttpClient> fallback_http_client();
  // The fallback client once the switch is on, else the primary one.
  Result<HttpClient> proxy_client();

  // Set when a network retry through the fallback client got an answer; never reset.
  bool fallback_on() const { return fallback_on_.load(); }
  void set_fallback_on() { fallback_on_.store(true); }
  // The retry the latest exchange made.
  RelayRetry retry_code() const { return retry_.load(); }
  void set_retry_code(RelayRetry code) { retry_.store(code); }
  // The request counter's value before its increment.
  std::uint64_t next_request_number() { return requests_.fetch_add(1); }
  // The take number of the latest finished warm-up pass.
  std::uint64_t warmed_take() const { return warmed_take_.load(); }
  void set_warmed_take(std::uint64_t take) { warmed_take_.store(take); }
  // The previous relay request's timing record.
  RelayTiming& timing() { return timing_; }

 private:
  std::mutex clients_mutex_;
  std::optional<HttpClient> primary_;
  std::optional<HttpClient> fallback_;
  std::atomic<bool> fallback_on_{false};
  std::atomic<RelayRetry> retry_{RelayRetry::None};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> warmed_take_{0};
  RelayTiming timing_;
};

// The process's relay values.
Relay& relay();

// Waits the relay makes; tests shorten them.
struct RelayTuning {
  // The total time limit of one upload of so many audio bytes.
  std::function<std::chrono::milliseconds(std::size_t)> time_limit = [](std::size_t bytes) {
    return std::chrono::milliseconds(relay_time_limit(bytes));
  };
  std::chrono::milliseconds retry_pause{2000};     // before each retry
  std::chrono::milliseconds warm_interval{10000};  // between warm-up passes
  std::chrono::milliseconds warm_limit{5000};      // one warm-up request
};

// What the exchange and the warm-up use of the process. Every pointer must outlive the
// exchanges and warm-up tasks that use it (the process-wide objects do).
struct RelayEnv {
  std::shared_ptr<Runtime> runtime;          // transfers and waits
  std::shared_ptr<platform::AppHandle> app;  // "sorv:retrying", "sorv:blocked"
  std::shared_ptr<platform::Clock> clock;    // "now" of the server clock check
  std::shared_ptr<TakeLink> take;            // notices, follow-up, take counter
  Relay* relay = nullptr;
  SessionStore* session = nullptr;           // where the access token is read
  AuthSession* auth = nullptr;               // token freshness and refresh
  std::function<std::string()> ui_language;  // "en", "es", "fr", "de", "pt" or "ja"
  TelemetrySink telemetry;
  RelayTuning tuning;
};

// The backend URL without its trailing "/" characters.
std::string relay_base_url(std::string_view proxy_url);

// An RFC 2822 date-time (the form of the HTTP "Date" header) as Unix seconds.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

// Learns the server clock offset from a "Date" header: kept when 30 s to two days off,
// otherwise cleared; an unusable value changes nothing. Sends "clock.skew" when the offset
// becomes non-zero after being zero.
void check_clock_skew(const std::optional<std::string>& date, platform::WallTime now,
                      const TelemetrySink& telemetry);

// The error for an answer that is neither 2xx, 401 nor 5xx: the verification refusal, the
// relay's own message, or "proxy_4xx (status): body".
AppError parse_transcribe_response(long status, std::string_view body);

// Shows the verification refusal: log, telemetry, notice time, "sorv:blocked", follow-up.
void handle_refusal(const RelayEnv& env, const BlockedRefusal& refusal);

// "sorv:retrying" with the cause ("network" or "5xx").
void emit_retrying(platform::AppHandle& app, std::string_view cause);

// One upload attempt: POST of the form with the bearer token and the given limit; the
// answer body is read up to kRelayBodyCap.
asio::awaitable<Result<HttpResponse>> post_transcribe(Runtime& runtime, HttpClient client,
                                                      std::string url, std::string token,
                                                      std::chrono::milliseconds limit,
                                                      std::string content_type,
                                                      std::vector<BodyPiece> body);

// The whole exchange for a take's audio, as it was encoded for the relay (FLAC, or WAV when the
// FLAC encoder failed): those bytes are sent as they are. Fails with the errors the take
// shows; Blocked is the verification refusal, which the take hands to handle_refusal.
// When `refusal_status` is given, it receives the status of an answer that ended the exchange
// as a refusal (neither 2xx, 401 nor 5xx), else 0.
asio::awaitable<Result<ProxyResult>> relay_transcribe(RelayEnv env, EncodedAudio audio,
                                                      RelayFormOptions options,
                                                      std::string proxy_url,
                                                      long* refusal_status = nullptr);

// A probe for the connection test: the status as text (or the failure class), the whole
// milliseconds it took, and whether the status was 2xx. The body is not kept.
struct TimedSend {
  std::string detail;
  std::uint64_t ms = 0;
  bool ok = false;
};
asio::awaitable<TimedSend> timed_send(Runtime& runtime, HttpClient client, HttpRequest request);

}  // namespace sorv_lib
