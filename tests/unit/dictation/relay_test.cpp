#include "dictation/relay.h"

#include <cmath>
#include <future>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dictation/relay_errors.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"
#include "support/faulty_front.h"
#include "support/log_capture.h"
#include "support/stand_in_server.h"
#include "support/take_link_double.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::FaultyFront;
using sorv_test::Reply;
using sorv_test::StandInAuth;
using sorv_test::StandInBackend;
using Event = std::pair<std::string, nlohmann::ordered_json>;

// Two sines plus a small deterministic ripple, so the FLAC encoder sees non-trivial audio and the
// backend's decode can be compared sample for sample.
std::vector<std::int16_t> speech_like(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000;
    out[i] = static_cast<std::int16_t>(6000 * std::sin(2 * 3.14159265 * 140 * t) +
                                       2000 * std::sin(2 * 3.14159265 * 433 * t) + (i * 7919) % 97);
  }
  return out;
}

std::int64_t unix_of(platform::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An HTTP date, e.g. "Tue, 14 Nov 2023 22:13:20 GMT".
std::string http_date(std::int64_t unix_seconds) {
  // gmtime_r renders the time in UTC, which the fixed "GMT" suffix in the format requires.
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A signed-in user, the stand-in auth service and relay, and the exchange's surroundings.
class RelayExchange : public ::testing::Test {
 protected:
  // The server clock offset is shared by the whole process, so it is reset here and in TearDown to
  // keep one test's Date header from leaking into another.
  void SetUp() override {
    set_server_clock_offset(0);
    store_ = std::make_shared<SessionStore>(mp_.files, mp_.protector);
    store_->load(dir_.path());
    // Tying the auth service's clock to the memory clock lets tokens minted against the platform's
    // time be judged by the same time.
    auth_.set_now([clock = mp_.clock] { return unix_of(clock->now_wall()); });
    user_ = auth_.add_user("ann@example.com", "pw-good");
    runtime_ = std::make_shared<Runtime>(2, 4);
    AuthSession::Options options;
    options.config = {auth_.url(), "sb_publishable_test"};
    options.session = store_;
    options.clock = mp_.clock;
    options.runtime = runtime_;
    options.telemetry = recorder();
    session_ = std::make_unique<AuthSession>(std::move(options));

    env_.runtime = runtime_;
    env_.app = app_;
    env_.clock = mp_.clock;
    env_.take = take_;
    env_.relay = &relay_;
    env_.session = store_.get();
    env_.auth = session_.get();
    env_.ui_language = [this] { return lang_; };
    env_.telemetry = recorder();
    // A 1 ms retry pause keeps the retrying tests fast without removing the pause.
    env_.tuning.retry_pause = 1ms;
    sign_in();
  }
  void TearDown() override { set_server_clock_offset(0); }

  TelemetrySink recorder() {
    // Telemetry may fire from the runtime's threads, so every push takes the mutex that events()
    // also takes.
    return [this](const std::string& name, nlohmann::ordered_json props) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, std::move(props));
    };
  }
  std::vector<Event> events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  void sign_in() {
    // Stores a fresh access and refresh pair from the auth service; tests that later overwrite the
    // access token still keep a valid refresh token.
    auto pair = auth_.issue(user_.email);
    ASSERT_TRUE(store_->store_access_token(pair.access));
    ASSERT_TRUE(store_->store_refresh_token(pair.refresh));
  }

  Result<ProxyResult> transcribe(const std::string& url, RelayFormOptions options = {}) {
    // Runs the coroutine on the runtime and blocks on the future until the exchange finishes,
    // giving tests a plain synchronous call.
    return asio::co_spawn(runtime_->executor(),
                          relay_transcribe(env_, audio_, std::move(options), url), asio::use_future)
        .get();
  }

  // Members are built in declaration order: samples_ must precede audio_, which encodes them, and
  // audio_ dereferences encode_take's result, so the fixture needs that encoding to succeed.
  sorv_test::TempDir dir_;
  platform::MemoryPlatform mp_;
  std::shared_ptr<SessionStore> store_;
  StandInAuth auth_;
  StandInAuth::User user_;
  StandInBackend backend_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<AuthSession> session_;
  Relay relay_;
  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<sorv_test::RecordingTakeLink> take_ =
      std::make_shared<sorv_test::RecordingTakeLink>();
  std::string lang_ = "en";
  RelayEnv env_;
  std::vector<std::int16_t> samples_ = speech_like(24'000);
  EncodedAudio audio_ = *encode_take(samples_, TakeMode::Relay);
  std::mutex events_mutex_;
  std::vector<Event> events_;
};

TEST_F(RelayExchange, UploadsTheTakeAsFlacThatTheRelayDecodesToTheSameSamples) {
  // The backend decodes each uploaded FLAC and checks bearer tokens with the auth service, so
  // success proves both lossless audio and a token it accepts.
  backend_.decode_uploads(true);
  backend_.check_tokens_with(&auth_);
  RelayFormOptions options;
  options.client_timing = "mic=5;ctx=2;warm=0";
  // A doubled trailing slash on the base URL still has to reach /transcribe, as the request count
  // below confirms.
  auto first = transcribe(backend_.url() + "//", options);
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  EXPECT_EQ(first->raw, "decoded 24000 samples at 16000 Hz");
  EXPECT_EQ(first->language, "en");
  ASSERT_TRUE(first->timings);
  EXPECT_EQ(first->timings->total_ms, 50);
  ASSERT_EQ(backend_.decoded_uploads().size(), 1u);
  EXPECT_EQ(backend_.decoded_uploads()[0], samples_);
  EXPECT_EQ(relay_.retry_code(), RelayRetry::None);
  ASSERT_TRUE(transcribe(backend_.url()));

  auto seen = backend_.requests("POST", "/transcribe");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + *store_->access_token());
  // Returns an empty Part when the name is missing, so a missing part fails the comparisons
  // instead of crashing.
  auto part = [](const sorv_test::RecordedRequest& r, const std::string& name) {
    for (const auto& p : r.parts) {
      if (p.name == name) return p;
    }
    return sorv_test::RecordedRequest::Part{};
  };
  EXPECT_EQ(part(seen[0], "file").filename, "audio.flac");
  EXPECT_EQ(part(seen[0], "file").content_type, "audio/flac");
  EXPECT_EQ(part(seen[0], "client_timing").content, "mic=5;ctx=2;warm=0");
  EXPECT_EQ(part(seen[0], "source").content, "windows");
  // The request id suffix counts exchanges on this relay: the first upload ends in -0, the second
  // in -1.
  EXPECT_TRUE(part(seen[0], "request_id").content.ends_with("-0"));
  EXPECT_TRUE(part(seen[1], "request_id").content.ends_with("-1"));
}

TEST_F(RelayExchange, ServerErrorIsRetriedOnceAfterAPause) {
  // A queued reply is used once, so the retry gets the backend's default success answer.
  backend_.queue("POST", "/transcribe", Reply::text(503, "busy"));
  auto healed = transcribe(backend_.url());
  ASSERT_TRUE(healed) << fmt_app_error(healed.error());
  EXPECT_EQ(healed->text, "Hello world.");
  EXPECT_EQ(relay_.retry_code(), RelayRetry::ServerError);
  ASSERT_EQ(app_->events_named("sorv:retrying").size(), 1u);
  EXPECT_EQ(app_->events_named("sorv:retrying")[0].payload, "5xx");
  ASSERT_EQ(events("heal.proxy_retry").size(), 1u);
  EXPECT_EQ(events("heal.proxy_retry")[0].second.dump(), R"({"kind":"5xx"})");

  // With two 503s queued the single retry also fails; the error quotes the last body, and the
  // total of four requests shows each exchange made exactly two attempts.
  backend_.queue("POST", "/transcribe", Reply::text(503, "busy"));
  backend_.queue("POST", "/transcribe", Reply::text(503, "still busy"));
  auto failed = transcribe(backend_.url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt_app_error(failed.error()), "stt: proxy_5xx (503 Service Unavailable): still busy");
  EXPECT_EQ(backend_.count("POST", "/transcribe"), 4u);
}

TEST_F(RelayExchange, RejectedTokenIsRefreshedAndTheUploadSentAgain) {
  backend_.check_tokens_with(&auth_);
  // A token the auth service never issued, valid by its own claims for an hour.
  const std::string stale =
      StandInAuth::access_token_for(user_.id, user_.email, unix_of(mp_.clock->now_wall()) + 3600);
  ASSERT_TRUE(store_->store_access_token(stale));
  auto result = transcribe(backend_.url());
  ASSERT_TRUE(result) << fmt_app_error(result.error());
  EXPECT_EQ(relay_.retry_code(), RelayRetry::Refresh);
  auto seen = backend_.requests("POST", "/transcribe");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + stale);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + *store_->access_token());
  EXPECT_NE(*store_->access_token(), stale);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // Case one uses on rather than queue so the 401 answers every attempt, including the one after
  // the refresh; case two empties the refresh token so no refresh is possible.
  const std::vector<Case> cases = {
      {"still refused after the refresh",
       [&] { backend_.on("POST", "/transcribe", Reply::text(401, "nope")); },
       "auth_rejected: nope"},
      {"no way to refresh", [&] { ASSERT_TRUE(store_->store_refresh_token("")); },
       "auth_refresh_failed: try the dictation again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new AuthSession per case drops the refresh state left by the previous refresh, which could
    // otherwise hold off the next one.
    session_ = std::make_unique<AuthSession>(AuthSession::Options{
        {auth_.url(), "sb_publishable_test"}, store_, mp_.clock, runtime_, recorder()});
    env_.auth = session_.get();  // a fresh refresh guard, no quiet window
    sign_in();
    ASSERT_TRUE(store_->store_access_token(stale));
    c.arrange();
    auto r = transcribe(backend_.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), c.error);
  }
}

TEST_F(RelayExchange, RefusalsBecomeTheirErrorsAndTheVerificationRefusalItsNotice) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // A 403 with a string error and the verify_required code becomes a trimmed Blocked refusal; a
  // non-JSON body is quoted with its status; a JSON string error becomes the message; a non-string
  // error falls back to the raw body even when the code is verify_required.
  const std::vector<Case> cases = {
      {Reply::json(403, {{"error", "  Confirm your address first.  "},
                         {"code", "verify_required"},
                         {"email_sent", true}}),
       "verify_required: Confirm your address first."},
      {Reply::text(400, "<html>bad</html>"), "stt: proxy_4xx (400): <html>bad</html>"},
      {Reply::json(400, {{"error", "audio too long"}}), "stt: audio too long"},
      {Reply::json(429, {{"error", 42}, {"code", "verify_required"}}),
       R"(stt: proxy_4xx (429): {"code":"verify_required","error":42})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    backend_.queue("POST", "/transcribe", c.reply);
    auto r = transcribe(backend_.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), c.error);
  }

  // The same refusal reply is sent again so the test can inspect the AppError itself, not only its
  // text.
  backend_.queue("POST", "/transcribe", cases[0].reply);
  auto refused = transcribe(backend_.url());
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), AppError::Kind::Blocked);
  const BlockedRefusal refusal = *refused.error().refusal();
  EXPECT_EQ(refusal.message, "Confirm your address first.");
  EXPECT_TRUE(refusal.verification_sent);

  // handle_refusal takes the UI language from env_.ui_language at call time, hence "pt" in the
  // payload below.
  lang_ = "pt";
  handle_refusal(env_, refusal);
  auto blocked = app_->events_named("sorv:blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(
      blocked[0].payload.dump(),
      R"({"code":"verify_required","email_sent":true,"message":"Confirm your address first.","lang":"pt"})");
  // A refusal raises the blocked notice instead of the generic error event, with one notice and
  // one follow-up scheduled at 5200 ms.
  EXPECT_TRUE(app_->events_named("sorv:error").empty());
  EXPECT_EQ(take_->notices.load(), 1);
  EXPECT_EQ(take_->follow_ups(), std::vector<std::chrono::milliseconds>{5200ms});
  auto sent = events("dictation.verify_required");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].second.dump(),
      R"({"code":"verify_required","full_message":"verify_required: Confirm your address first.","email_sent":true})");
}

TEST_F(RelayExchange, ResetConnectionIsRetriedOnTheIpv4ClientWhichThenStays) {
  // FaultyFront relays to the backend port and applies one scripted action per incoming
  // connection, so only the first connection is reset here.
  FaultyFront front(backend_.port());
  front.script({FaultyFront::Action::Reset});
  auto healed = transcribe(front.url());
  ASSERT_TRUE(healed) << fmt_app_error(healed.error());
  EXPECT_TRUE(relay_.fallback_on());
  EXPECT_EQ(relay_.retry_code(), RelayRetry::Network);
  EXPECT_EQ(app_->events_named("sorv:retrying").at(0).payload, "network");
  ASSERT_EQ(events("heal.proxy_retry").size(), 1u);
  EXPECT_EQ(events("heal.proxy_retry")[0].second.dump(),
            R"({"kind":"network","first":"reset","ipv4":true,"healed":true})");

  // Once switched, a further network failure retries on the same (fallback) client.
  FaultyFront other(backend_.port());
  other.script({FaultyFront::Action::Reset});
  ASSERT_TRUE(transcribe(other.url()));
  EXPECT_EQ(other.connections(), 2);
  EXPECT_EQ(events("heal.proxy_retry").back().second["ipv4"], false);
}

TEST_F(RelayExchange, RetriesAfterAHealedNetworkRetryUseTheClientItSwitchedTo) {
  // Connection 1 (primary) is reset; connection 2 (IPv4 client) answers 503 and stays open
  // for the server-error retry; a new connection would be reset.
  FaultyFront front(backend_.port());
  // Connection 1 is reset, connection 2 forwards and gets the queued 503; success with only two
  // connections and two backend requests shows the server-error retry reused connection 2 rather
  // than opening a third, which would be reset.
  front.script({FaultyFront::Action::Reset, FaultyFront::Action::Forward,
                FaultyFront::Action::Reset, FaultyFront::Action::Reset});
  backend_.queue("POST", "/transcribe", Reply::text(503, "warming up"));
  auto result = transcribe(front.url());
  ASSERT_TRUE(result) << fmt_app_error(result.error());
  EXPECT_EQ(front.connections(), 2);
  EXPECT_EQ(backend_.count("POST", "/transcribe"), 2u);
}

TEST_F(RelayExchange, TwoTransportFailuresGiveTheLocalizedNetworkMessage) {
  struct Case {
    std::string lang;
    std::string url;
    std::string failure_class;
    bool ipv4;
  };
  StandInBackend slow;
  // The reply comes 700 ms late against a 150 ms limit, so both attempts time out; the port-1 case
  // fails at connect.
  slow.on("POST", "/transcribe", StandInBackend::relay_reply("late", "Late.").after(700ms));
  env_.tuning.time_limit = [](std::size_t) { return 150ms; };
  const std::vector<Case> cases = {
      {"de", slow.url(), "timeout", true},
      {"ja", "http://127.0.0.1:1", "connect", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure_class);
    lang_ = c.lang;
    auto r = transcribe(c.url);
    // Each case fails twice, first on the primary client and then on the IPv4 client, and the
    // fallback is not kept after a retry that did not heal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(fmt_app_error(r.error()), network_error_message(c.failure_class, c.lang));
    auto failed = events("net.upload_failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().second["kind"], c.failure_class);
    // The failure event reports the upload size, which for this take is more than a kilobyte.
    EXPECT_GT(failed.back().second["bytes"].get<std::size_t>(), 1000u);
    EXPECT_EQ(events("heal.proxy_retry").back().second["ipv4"], c.ipv4);
    EXPECT_EQ(events("heal.proxy_retry").back().second["healed"], false);
    EXPECT_FALSE(relay_.fallback_on());
  }
  // Two requests reaching the slow backend show the timeout cut off attempts that did arrive.
  EXPECT_EQ(slow.count("POST", "/transcribe"), 2u);
}

TEST_F(RelayExchange, DateHeaderSetsTheServerClockOffsetWithinItsBounds) {
  const std::int64_t now = unix_of(mp_.clock->now_wall());
  // Every backend reply carries a Date 45 seconds ahead of the memory clock.
  backend_.set_default_header("Date", http_date(now + 45));
  ASSERT_TRUE(transcribe(backend_.url()));
  EXPECT_EQ(server_clock_offset(), 45);
  ASSERT_EQ(events("clock.skew").size(), 1u);
  EXPECT_EQ(events("clock.skew")[0].second.dump(), R"({"offset_secs":45})");

  struct Case {
    std::optional<std::string> date;
    std::int64_t offset;
  };
  // Trace from 45: -40 replaces it without a report; +10 is small enough to count as 0; -40 from 0
  // is reported; an unparsable or missing date keeps -40; three days is out of bounds and gives 0;
  // two days is kept and reported; +29 gives 0. The first reply plus these two reports make three
  // events.
  const std::vector<Case> cases = {
      {http_date(now - 40), -40},
      {http_date(now + 10), 0},
      {http_date(now - 40), -40},
      {"not a date", -40},
      {std::nullopt, -40},
      {http_date(now + 3 * 86400), 0},
      {http_date(now + 172'800), 172'800},
      {http_date(now + 29), 0},
  };
  for (const auto& c : cases) {
    check_clock_skew(c.date, mp_.clock->now_wall(), recorder());
    EXPECT_EQ(server_clock_offset(), c.offset) << c.date.value_or("(none)");
  }
  // A change from zero is reported each time, a change between two offsets is not.
  EXPECT_EQ(events("clock.skew").size(), 3u);
}

TEST_F(RelayExchange, TokenCloseToExpiryIsRefreshedBeforeTheUpload) {
  // With 120 seconds left the session refreshes before uploading; at 121 it sends the old token
  // unchanged.
  for (std::int64_t left : {120, 121}) {
    SCOPED_TRACE(left);
    // A fresh session and cleared request logs per iteration keep the previous iteration's refresh
    // from affecting the counts.
    session_ = std::make_unique<AuthSession>(AuthSession::Options{
        {auth_.url(), "sb_publishable_test"}, store_, mp_.clock, runtime_, recorder()});
    env_.auth = session_.get();
    auth_.clear_requests();
    backend_.clear_requests();
    sign_in();
    const std::string old =
        StandInAuth::access_token_for(user_.id, user_.email, unix_of(mp_.clock->now_wall()) + left);
    ASSERT_TRUE(store_->store_access_token(old));
    ASSERT_TRUE(transcribe(backend_.url()));
    const bool refreshed = left == 120;
    EXPECT_EQ(auth_.count("POST", "/auth/v1/token"), refreshed ? 1u : 0u);
    EXPECT_EQ(
        backend_.requests("POST", "/transcribe")[0].header("Authorization") == "Bearer " + old,
        !refreshed);
  }
}

TEST_F(RelayExchange, NoTokenOrAnInsecureBackendSendsNothing) {
  struct Case {
    std::function<void()> arrange;
    std::string url;
    std::string error_start;
  };
  // A cleared store means no token at all, and a plain http URL to a remote host is refused as
  // insecure; in both cases nothing may reach the backend.
  const std::vector<Case> cases = {
      {[&] { ASSERT_TRUE(store_->clear()); }, backend_.url(),
       "Sign in to start dictating — open Settings → Account."},
      {[] {}, "http://relay.example.com", "backend_url_insecure: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = transcribe(c.url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fmt_app_error(r.error()).starts_with(c.error_start)) << fmt_app_error(r.error());
  }
  EXPECT_EQ(backend_.count("POST", "/transcribe"), 0u);
}

TEST_F(RelayExchange, ARedirectIsAFailureAndTheRecordingGoesNowhereElse) {
  sorv_test::StandInServer elsewhere;
  elsewhere.on("POST", "/transcribe", StandInBackend::relay_reply("taken", "Taken."));
  for (int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    // Each redirect points at another server that would answer successfully; the error must name
    // the status and that server must receive nothing.
    backend_.queue(
        "POST", "/transcribe",
        Reply::text(status, "").with_header("Location", elsewhere.url() + "/transcribe"));
    auto r = transcribe(backend_.url());
    ASSERT_FALSE(r);
    EXPECT_NE(fmt_app_error(r.error()).find(std::to_string(status)), std::string::npos)
        << fmt_app_error(r.error());
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(RelayExchange, UnreadableAnswerIsReportedByItsLengthAndNeverQuoted) {
  const std::string words = "my secret diary entry";
  // A body over a megabyte, larger than kRelayBodyCap, so only the capped length is read.
  const std::string huge = "{\"raw\":\"" + words + std::string(1 << 20, ' ') + "\"}";
  struct Case {
    Reply reply;
    std::string error_start;
    std::size_t length;
  };
  // The JSON case is 62 bytes: 8 for the opening through the raw value's quote, 21 for the words,
  // 10 for the separator through text's quote, 21 again and 2 to close.
  const std::vector<Case> cases = {
      {Reply::text(200, words), "stt: proxy_parse_error: not JSON (error at byte 1)", words.size()},
      {Reply::json(200, {{"raw", words}, {"text", words}}),
       "stt: proxy_parse_error: missing field `language`", 62},
      {Reply::text(200, huge), "stt: proxy_parse_error: not JSON", kRelayBodyCap},
  };
  for (const auto& c : cases) {
    sorv_test::LogCapture log;
    backend_.queue("POST", "/transcribe", c.reply);
    auto r = transcribe(backend_.url());
    ASSERT_FALSE(r);
    const std::string text = fmt_app_error(r.error());
    EXPECT_TRUE(text.starts_with(c.error_start)) << text;
    // Errors give only the body length, and neither the error nor any log line may contain the
    // answer's words.
    EXPECT_TRUE(text.ends_with(fmt::format("(body: {} bytes)", c.length))) << text;
    EXPECT_EQ(text.find("diary"), std::string::npos);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("diary"), std::string::npos) << line;
  }
}

TEST(RelayDate, Rfc2822DatesParseAndOthersDoNot) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  };
  // Matching ignores case, the weekday is optional but must agree with the date, numeric offsets
  // and named zones are applied, a missing seconds field counts as zero, and impossible dates, a
  // missing zone or an ISO form are rejected.
  for (auto c : {Case{"Tue, 14 Nov 2023 22:13:20 GMT", 1'700'000'000},
                 Case{"14 Nov 2023 22:13:20 +0000", 1'700'000'000},
                 Case{"Tue, 14 Nov 2023 23:13:20 +0100", 1'700'000'000},
                 Case{"Tue, 14 Nov 2023 17:13:20 EST", 1'700'000'000},
                 Case{"tue, 14 nov 2023 22:13 UT", 1'700'000'000 - 20},
                 Case{"Thu, 01 Jan 70 00:00:00 GMT", 0},  // two-digit years 50..99 are 19xx
                 Case{"Sat, 01 Jan 00 00:00:00 GMT", 946'684'800},  // and 00..49 are 20xx
                 Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                 Case{"Wed, 14 Nov 2023 22:13:20 GMT", std::nullopt},
                 Case{"Thu, 30 Feb 2023 10:00:00 GMT", std::nullopt},
                 Case{"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
                 Case{"Tue, 14 Nov 2023 22:13:20", std::nullopt},
                 Case{"2023-11-14T22:13:20Z", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parse_rfc2822_date(c.text), c.unix) << c.text;
  }
}

TEST(RelayAnswer, ProxyResultNeedsItsMembersWithTheirTypes) {
  // Unknown members are ignored, an integer is accepted for the double duration, and a null timing
  // is left out of stage_timings.
  auto ok = parse_proxy_result(
      R"({"raw":"a","text":"A.","language":"en","duration_seconds":2,"word_count":1,"extra":1,)"
      R"("timings":{"auth_ms":12,"total_ms":455,"stt_ms":null}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->duration_seconds, 2.0);
  ASSERT_TRUE(ok->timings);
  EXPECT_EQ(stage_timings(*ok->timings), "auth=12 total=455");

  const std::string base = R"("raw":"a","text":"A.","language":"en","duration_seconds":2.5)";
  // Each body breaks one rule and must fail with exactly this message: a fraction or too large a
  // number for an integer, an array for the timings object, a string for a number, a wrong type, a
  // missing member or a top-level array.
  for (auto [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"{" + base + R"(,"word_count":1.5})",
            "invalid type: floating point `1.5`, expected i64"},
           {"{" + base + R"(,"word_count":1,"timings":[]})",
            "invalid type: sequence, expected struct ServerTimings"},
           {"{" + base + R"(,"word_count":1,"timings":{"prep_ms":"3"}})",
            "invalid type: string \"3\", expected i64"},
           {"{" + base + R"(,"word_count":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64"},
           {R"({"raw":1})", "invalid type: integer `1`, expected a string"},
           {R"({"raw":"a"})", "missing field `text`"},
           {"[]", "expected a JSON object"}}) {
    auto r = parse_proxy_result(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(RelayNetwork, FailuresAreClassifiedInTheirOrder) {
  struct Case {
    AppError error;
    const char* cls;
  };
  // The order of checks matters: "Resolving timed out" is a timeout rather than dns, and an stt
  // error is "other" whatever its text says.
  for (const auto& c : {
           Case{AppError::http("Operation timed out after 150 milliseconds with 0 bytes received"),
                "timeout"},
           Case{AppError::http("Resolving timed out after 5000 milliseconds"), "timeout"},
           Case{AppError::http("Could not resolve host: relay.invalid"), "dns"},
           Case{AppError::http("SSL certificate problem: unable to get local issuer certificate"),
                "tls"},
           Case{AppError::http("Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect "
                               "to server"),
                "connect"},
           Case{AppError::http("connection refused"), "connect"},
           Case{AppError::http("Recv failure: Connection reset by peer"), "reset"},
           Case{AppError::http("Send failure: Broken pipe"), "reset"},
           Case{AppError::http("Empty reply from server"), "reset"},
           Case{AppError::http("HTTP/2 stream 1 was not closed cleanly"), "reset"},
           Case{AppError::http("Failure when receiving data from the peer"), "send"},
           Case{AppError::stt("timed out"), "other"},
       }) {
    EXPECT_STREQ(classify_network_error(c.error), c.cls) << c.error.text();
  }
  // Only failures that a different connection might avoid retry on the fallback client; dns, tls
  // and other failures do not.
  for (const char* cls : {"send", "reset", "connect", "timeout"})
    EXPECT_TRUE(use_fallback_for(cls));
  for (const char* cls : {"dns", "tls", "other"}) EXPECT_FALSE(use_fallback_for(cls));
}

TEST(RelayNetwork, MessagesComeInTheUiLanguageWithEnglishForAnyOther) {
  EXPECT_EQ(network_error_message("timeout", "en"),
            "network: Your recording couldn't upload — the connection stalled. If you're on a "
            "VPN, firewall or a network that limits uploads, try another network or a VPN, then "
            "dictate again.");
  // An unknown language code falls back to English.
  EXPECT_EQ(network_error_message("tls", "xx"),
            "network: Your connection to Sorvanel was blocked by security software (antivirus or "
            "a company firewall that inspects traffic). Allow api.sorvanel.app, then try again.");
  EXPECT_EQ(network_error_message("dns", "ja"),
            "network: Sorvanel のサーバーが見つかりませんでした。インターネット接続か DNS "
            "を確認して、もう一度お試しください。");
  std::set<std::string> all;
  // reset shares the timeout message and send and other share the connect message, leaving four
  // distinct messages per language, each starting with the "network: " prefix.
  for (const char* lang : {"en", "es", "fr", "de", "pt", "ja"}) {
    EXPECT_EQ(network_error_message("reset", lang), network_error_message("timeout", lang));
    EXPECT_EQ(network_error_message("send", lang), network_error_message("connect", lang));
    EXPECT_EQ(network_error_message("other", lang), network_error_message("connect", lang));
    for (const char* cls : {"timeout", "tls", "dns", "connect"}) {
      const std::string m = network_error_message(cls, lang);
      EXPECT_TRUE(m.starts_with("network: ")) << m;
      all.insert(m);
    }
    EXPECT_NE(network_error_message("tls", lang).find("api.sorvanel.app"), std::string::npos);
  }
  EXPECT_EQ(all.size(), 24u);  // four distinct messages in each of six languages
}

TEST(RelayProbe, TimedSendReportsStatusOrFailureClassAndTheTimeTaken) {
  StandInBackend backend;
  backend.on("GET", "/health", Reply::text(204, ""));
  backend.on("GET", "/slow", Reply::text(200, "late").after(500ms));
  Runtime runtime(1, 2);
  auto client = http_client_builder().build();
  ASSERT_TRUE(client);
  // Runs timed_send on a dedicated runtime and blocks until it returns.
  auto probe = [&](HttpRequest request) {
    return asio::co_spawn(runtime.executor(), timed_send(runtime, *client, std::move(request)),
                          asio::use_future)
        .get();
  };
  auto ok = probe({"GET", backend.url() + "/health", {}, ""});
  EXPECT_EQ(ok.detail, "204");
  EXPECT_TRUE(ok.ok);
  HttpRequest slow{"GET", backend.url() + "/slow", {}, ""};
  // A 100 ms request timeout against a 500 ms delay must report "timeout" and at least the time it
  // waited.
  slow.timeout = 100ms;
  auto late = probe(slow);
  EXPECT_EQ(late.detail, "timeout");
  EXPECT_FALSE(late.ok);
  EXPECT_GE(late.ms, 100u);
}

}  // namespace
}  // namespace sorv_lib
