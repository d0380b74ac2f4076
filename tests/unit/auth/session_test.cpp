/*
 * Checks AuthSession's token lifecycle against an in-process StandInAuth server whose time comes
 * from the MemoryPlatform clock. It covers when a refresh happens relative to expiry and the
 * server clock offset, the quiet window after a successful refresh, and the fallback to a password
 * grant with remembered credentials. It also covers sign-out on a permanent refusal, a single
 * shared refresh under fifty concurrent callers, and the user endpoint lookups. The TokenLifecycle
 * fixture keeps one SessionStore for the whole test, while make_session rebuilds the Runtime and
 * AuthSession, so stored tokens survive and no earlier refresh is remembered. run blocks the test
 * thread until a coroutine finishes on the runtime. The plain TEST cases cover JWT claim decoding,
 * status texts, error-body parsing and the process-wide installation of store and session.
 */
#include "auth/session.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::Reply;
using sorv_test::StandInAuth;
using json = nlohmann::json;

// Sent as the apikey header; the request checks compare headers against this exact value.
constexpr const char* kKey = "sb_publishable_test_key_0123456789abcdefghijk";
// A lowercase hexadecimal UUID used as a `sub` claim; the claim tests alter its case, length and
// one digit.
constexpr const char* kUserId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A signed-in session against the stand-in auth service, on a fake clock.
class TokenLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store must exist and be loaded before make_session, because the session options take
    // store_ itself.
    store_ = std::make_shared<SessionStore>(mp_.files, mp_.protector);
    store_->load(dir_.path());
    // The server reads the same clock as the session, so issued tokens expire 3600 s after now()
    // and advance() moves both sides at once.
    auth_.set_now([clock = mp_.clock] { return unix_now(*clock); });
    user_ = auth_.add_user("ann@example.com", "pw-good");
    // Two worker threads and two blocking threads; tests that need a different pool call
    // make_session again.
    make_session(2, 2);
  }
  // The server clock offset is process-wide, so a test that sets it would otherwise leak it into
  // later tests.
  void TearDown() override { set_server_clock_offset(0); }

  // Whole seconds since the epoch of the wall clock, truncated; token expiries are compared in
  // these units.
  static int64_t unix_now(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch())
        .count();
  }
  int64_t now() const { return unix_now(*mp_.clock); }

  // Replaces runtime_ and session_ but not store_, so tokens and credentials already stored carry
  // over to the new session.
  void make_session(size_t workers, size_t blocking, std::string key = kKey) {
    runtime_ = std::make_shared<Runtime>(workers, blocking);
    AuthSession::Options options;
    // The base URL is given with a trailing slash; the route checks still see paths like
    // /auth/v1/token.
    options.config = {auth_.url() + "/", std::move(key)};
    options.session = store_;
    options.clock = mp_.clock;
    options.runtime = runtime_;
    // The callback can run on runtime threads while the test thread reads events(), hence the lock
    // on both sides.
    options.telemetry = [this](const std::string& name, nlohmann::ordered_json props) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, props);
    };
    session_ = std::make_unique<AuthSession>(std::move(options));
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the calling thread on the future, so run must not be called from a runtime thread;
    // get() rethrows anything the coroutine threw.
    return asio::co_spawn(runtime_->executor(), std::move(work), asio::use_future).get();
  }

  // Stores an access token expiring `seconds_left` from now plus a refresh token.
  std::string sign_in_expiring(int64_t seconds_left, std::string refresh = "") {
    // issue registers a real refresh token with the server; its access token is discarded in
    // favour of one with a chosen expiry, e.g. now() = 1000 and seconds_left = 120 give exp 1120.
    auto pair = auth_.issue(user_.email);
    std::string access = StandInAuth::access_token_for(user_.id, user_.email, now() + seconds_left);
    EXPECT_TRUE(store_->store_access_token(access));
    EXPECT_TRUE(store_->store_refresh_token(refresh.empty() ? pair.refresh : refresh));
    return access;
  }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Both grants post to the same path, so refreshes are all token posts minus the password grants.
  size_t refreshes() const { return auth_.count("POST", "/auth/v1/token") - passwords(); }
  size_t passwords() const {
    size_t n = 0;
    // grant_type travels in the query string, as the refresh target check below shows.
    for (const auto& r : auth_.requests("POST", "/auth/v1/token")) {
      if (r.param("grant_type") == "password") ++n;
    }
    return n;
  }

  sorv_test::TempDir dir_;
  platform::MemoryPlatform mp_;
  std::shared_ptr<SessionStore> store_;
  StandInAuth auth_;
  StandInAuth::User user_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<AuthSession> session_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Together the cases show a 120 s margin: 121 s left keeps the token and 120 s refreshes. With the
// server 300 s ahead, 400 s acts like 100 s and refreshes, while 421 s acts like 121 s and does
// not. An expired token always refreshes.
TEST_F(TokenLifecycle, RefreshesOnlyWithinTheMarginByTheServerClock) {
  struct Case {
    int64_t seconds_left;
    int64_t server_ahead;
    bool refreshes;
  };
  for (auto c : {Case{121, 0, false}, Case{120, 0, true}, Case{400, 300, true},
                 Case{421, 300, false}, Case{-5, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << c.seconds_left << "s left, server +" << c.server_ahead);
    make_session(2, 2);  // a fresh guard: no recent refresh
    // Set before the token is stored, so the session judges expiry by the shifted server time.
    set_server_clock_offset(c.server_ahead);
    auth_.clear_requests();
    std::string old = sign_in_expiring(c.seconds_left);
    auto token = run(session_->fresh_access_token());
    ASSERT_TRUE(token) << fmt_app_error(token.error());
    EXPECT_EQ(refreshes(), c.refreshes ? 1u : 0u);
    // The returned token equals the stored one exactly when no refresh took place.
    EXPECT_EQ(*token == old, !c.refreshes);
  }
}

// A refresh with 60 s left succeeds, stores the rotated pair and then suppresses further refresh
// requests for 30 s on the session's clock.
TEST_F(TokenLifecycle, SuccessfulRefreshStoresThePairAndOpensTheQuietWindow) {
  sign_in_expiring(60);
  auto refreshed = run(session_->refresh_session_tokens());
  ASSERT_TRUE(refreshed && *refreshed);
  auto sent = auth_.requests("POST", "/auth/v1/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent[0].header("apikey"), kKey);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The refresh grant carries only the apikey and no bearer token.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  // The body holds the refresh_token key and nothing else.
  EXPECT_EQ(sent[0].json().dump(),
            json({{"refresh_token", sent[0].json()["refresh_token"]}}).dump());

  // The stored pair is the one the service issued: its refresh token works next time.
  auto access = store_->access_token();
  ASSERT_TRUE(access);
  // The new access token is the server's, valid for 3600 s from the current clock.
  EXPECT_EQ(token_expiry(*access), now() + 3600);
  // The server rotates refresh tokens, so the stored one differs from the one just sent.
  EXPECT_NE(store_->refresh_token(), sent[0].json()["refresh_token"].get<std::string>());

  mp_.clock->advance(29'999ms);  // inside the window: no request, the session holds
  EXPECT_TRUE(*run(session_->refresh_session_tokens()));
  EXPECT_EQ(refreshes(), 1u);
  // At exactly 30 000 ms the window is closed and a second refresh request goes out.
  mp_.clock->advance(1ms);
  EXPECT_TRUE(*run(session_->refresh_session_tokens()));
  EXPECT_EQ(refreshes(), 2u);
}

// The server refuses a refresh token it never issued. The session then falls back to a password
// grant with the remembered credentials and reports the recovery as heal.resignin with empty
// properties.
TEST_F(TokenLifecycle, RefusedRefreshRecoversThroughSilentResignin) {
  sign_in_expiring(10, "refresh-the-service-forgot");
  ASSERT_TRUE(store_->remember_credentials("ann@example.com", "pw-good"));
  auto result = run(session_->refresh_session_tokens());
  ASSERT_TRUE(result) << fmt_app_error(result.error());
  EXPECT_TRUE(*result);
  EXPECT_EQ(passwords(), 1u);
  auto grant = auth_.requests("POST", "/auth/v1/token").back();
  // The password grant body lists email before password, with nothing else.
  EXPECT_EQ(grant.json().dump(), R"({"email":"ann@example.com","password":"pw-good"})");
  auto s = store_->snapshot();
  ASSERT_TRUE(s.access && s.refresh);
  EXPECT_EQ(token_expiry(*s.access), now() + 3600);
  EXPECT_EQ(s.password, "pw-good");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "heal.resignin");
  EXPECT_EQ(events()[0].second.dump(), "{}");
  // The recovery counts as a success: the quiet window is open.
  EXPECT_TRUE(*run(session_->refresh_session_tokens()));
  // Two posts in total: the refused refresh and the password grant. The last call sent nothing.
  EXPECT_EQ(auth_.count("POST", "/auth/v1/token"), 2u);
}

// When both the refresh and the password grant are refused, everything is cleared, credentials
// included. The error and the auth.refresh_rejected event both report the refresh's status.
TEST_F(TokenLifecycle, RefusedRefreshWithAStalePasswordSignsOut) {
  sign_in_expiring(10, "refresh-the-service-forgot");
  ASSERT_TRUE(store_->remember_credentials("ann@example.com", "pw-old"));
  auto result = run(session_->refresh_session_tokens());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_app_error(result.error()), "refresh failed (400 Bad Request)");
  auto s = store_->snapshot();
  EXPECT_FALSE(s.access || s.refresh || s.email || s.password);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "auth.refresh_rejected");
  EXPECT_EQ(events()[0].second.dump(), R"({"status":400})");
  // With nothing stored, a later token request fails locally with "not signed in".
  auto fresh = run(session_->fresh_access_token());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fmt_app_error(fresh.error()), "not signed in");
}

// Statuses 503, 429, 408 and the unknown 599 leave the stored session untouched and skip the
// password grant. A 400 refresh followed by a 429 password grant drops the tokens but keeps the
// credentials. Each error text reports the refresh status.
TEST_F(TokenLifecycle, TransientAnswersKeepTokensAndCredentials) {
  struct Case {
    int refresh_status;
    int password_status;  // 0: the password grant is not reached
    const char* error;
  };
  for (auto c : {Case{503, 0, "refresh failed (503 Service Unavailable)"},
                 Case{429, 0, "refresh failed (429 Too Many Requests)"},
                 Case{408, 0, "refresh failed (408 Request Timeout)"},
                 Case{599, 0, "refresh failed (599 <unknown status code>)"},
                 Case{400, 429, "refresh failed (400 Bad Request)"}}) {
    SCOPED_TRACE(c.refresh_status);
    make_session(2, 2);
    auth_.clear_requests();
    std::string access = sign_in_expiring(10);
    ASSERT_TRUE(store_->remember_credentials("ann@example.com", "pw-good"));
    // StoredSession compares with ==, so this whole snapshot can be checked for no change at all.
    auto before = store_->snapshot();
    auth_.queue("POST", StandInAuth::kRefreshGrant,
                Reply::json(c.refresh_status, {{"error_code", "x"}}));
    if (c.password_status) {
      auth_.queue("POST", StandInAuth::kPasswordGrant,
                  Reply::json(c.password_status, {{"error_code", "over_request_rate_limit"}}));
    }
    auto result = run(session_->refresh_session_tokens());
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt_app_error(result.error()), c.error);
    auto after = store_->snapshot();
    if (c.password_status) {
      // The refresh token was refused for good, but the credentials may be tried again.
      EXPECT_FALSE(after.access || after.refresh);
      EXPECT_EQ(after.email, "ann@example.com");
      EXPECT_EQ(after.password, "pw-good");
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(passwords(), 0u);
    }
  }
}

// The handler holds the refresh for 300 ms, so all fifty callers are waiting while it is in
// flight. They must all receive the same token, and only one post may reach the server.
TEST_F(TokenLifecycle, FiftyConcurrentCallersCauseOneRefresh) {
  make_session(1, 2);  // one pool thread: waiters that blocked it would stall the refresh
  sign_in_expiring(30);
  auth_.on("POST", StandInAuth::kRefreshGrant, [this](const sorv_test::RecordedRequest&) {
    std::this_thread::sleep_for(300ms);
    auto pair = auth_.issue(user_.email);
    return StandInAuth::token_reply(pair.access, pair.refresh);
  });
  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 50; ++i) {
    callers.push_back(
        asio::co_spawn(runtime_->executor(), session_->fresh_access_token(), asio::use_future));
  }
  std::set<std::string> tokens;
  for (auto& f : callers) {
    auto token = f.get();
    ASSERT_TRUE(token) << fmt_app_error(token.error());
    tokens.insert(*token);
  }
  EXPECT_EQ(auth_.count("POST", "/auth/v1/token"), 1u);
  ASSERT_EQ(tokens.size(), 1u);
  // The shared token is the one now held in the store.
  EXPECT_EQ(*tokens.begin(), store_->access_token());
}

// The session from SetUp holds no tokens. With credentials remembered, it goes straight to a
// password grant, with no refresh attempt and no heal telemetry, unlike the refused-refresh path.
TEST_F(TokenLifecycle, MissingRefreshTokenBecomesSilentResignin) {
  ASSERT_TRUE(store_->remember_credentials("ann@example.com", "pw-good"));
  auto token = run(session_->fresh_access_token());
  ASSERT_TRUE(token) << fmt_app_error(token.error());
  EXPECT_EQ(passwords(), 1u);
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_TRUE(events().empty());
}

// A wrong password fails with the server status and stores nothing. A good one stores the token
// pair and remembers the credentials. A 200 reply that is not JSON becomes a parse error and
// leaves the previous session as it was.
TEST_F(TokenLifecycle, PasswordSignin) {
  auto wrong = run(session_->password_signin("ann@example.com", "nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(fmt_app_error(wrong.error()), "sign-in failed (400 Bad Request)");
  EXPECT_EQ(store_->snapshot(), StoredSession{});

  auto ok = run(session_->password_signin("ann@example.com", "pw-good"));
  ASSERT_TRUE(ok) << fmt_app_error(ok.error());
  auto s = store_->snapshot();
  EXPECT_TRUE(s.access && s.refresh);
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.password, "pw-good");

  auth_.queue("POST", StandInAuth::kPasswordGrant, Reply::text(200, "not json"));
  auto garbled = run(session_->password_signin("ann@example.com", "pw-good"));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(fmt_app_error(garbled.error()).starts_with("sign-in parse error: "));
  EXPECT_EQ(store_->snapshot(), s);
}

TEST_F(TokenLifecycle, LineBreaksInKeyOrTokenAreRefusedBeforeAnyRequest) {
  // The key carries CRLF plus an extra header line, and sign-in must refuse it before sending.
  make_session(2, 2, std::string(kKey) + "\r\nX-Injected: 1");
  auto signin = run(session_->password_signin("ann@example.com", "pw-good"));
  ASSERT_FALSE(signin);
  EXPECT_EQ(fmt_app_error(signin.error()),
            "the auth service key holds a line break; nothing was sent");

  make_session(2, 2);
  std::string token =
      StandInAuth::access_token_for(user_.id, user_.email, now() + 3600) + "\nX-Injected: 1";
  ASSERT_TRUE(store_->store_access_token(token));
  auto changed = run(session_->set_password("new-pw"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(fmt_app_error(changed.error()),
            "the access token holds a line break; nothing was sent");
  auto lookup = run(session_->lookup_session_user());
  ASSERT_EQ(lookup.kind, UserLookup::Kind::Failed);
  EXPECT_EQ(fmt_app_error(*lookup.error), "the access token holds a line break; nothing was sent");
  // The server recorded no request of any kind across all three calls.
  EXPECT_TRUE(auth_.requests().empty());
}

// Bytes that are not valid UTF-8 in a refresh token, a password or a new password are sent as
// U+FFFD in the JSON bodies instead of failing the call.
TEST_F(TokenLifecycle, BytesThatAreNotUtf8ReachTheServiceAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* route;
    json body;
  };
  const Case cases[] = {
      {"refresh token given to set-key",
       [&] {
         // An ASSERT inside this lambda returns only from the lambda, and the loop then reports a
         // missing body.
         ASSERT_TRUE(store_->store_refresh_token("r-\xff"));
         (void)run(session_->refresh_session_tokens());
       },
       StandInAuth::kRefreshGrant,
       {{"refresh_token", "r-\uFFFD"}}},
      {"password sign-in",
       [&] { (void)run(session_->password_signin("ann@example.com", "pw-\xc3")); },
       StandInAuth::kPasswordGrant,
       {{"email", "ann@example.com"}, {"password", "pw-\uFFFD"}}},
      {"password change",
       [&] {
         // set_password needs a valid access token to send its PUT.
         sign_in_expiring(3600);
         (void)run(session_->set_password("new-\xfe"));
       },
       "/auth/v1/user",
       {{"password", "new-\uFFFD"}, {"data", {{"password_set", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so the quiet window from the previous case's refresh cannot
    // suppress this one.
    make_session(2, 2);
    auth_.clear_requests();
    c.call();
    std::vector<json> bodies;
    for (const auto& r : auth_.requests()) {
      // With exceptions off, an unparsable body becomes a discarded value that never equals the
      // expected JSON.
      if (r.target == c.route) bodies.push_back(json::parse(r.body, nullptr, false));
    }
    // Exactly one request reached the case's route.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], c.body);
  }
}

// decode_jwt_claims reads the middle dot-separated segment. By default it accepts unpadded
// base64url only, and it rejects trailing "=" and the standard alphabet's '+'. JwtPadding::Dropped
// also accepts the padded form but still rejects '+'.
TEST(TokenClaims, DecodeExpiryAndUserId) {
  auto jwt = [](const json& claims) { return StandInAuth::make_jwt(claims); };
  EXPECT_EQ(decode_jwt_claims(jwt({{"a", 1}})), json({{"a", 1}}));
  EXPECT_EQ(decode_jwt_claims("no-dots"), std::nullopt);
  // {"a":1} encodes to eyJhIjoxfQ, which base64 pads with "==".
  EXPECT_EQ(decode_jwt_claims("h.eyJhIjoxfQ.s"), json({{"a", 1}}));
  EXPECT_EQ(decode_jwt_claims("h.eyJhIjoxfQ==.s"), std::nullopt);
  EXPECT_EQ(decode_jwt_claims("h.bm90IGpzb24.s"), std::nullopt);  // "not json"
  // {"a":"~~~"}: base64url only, in either padding mode.
  EXPECT_EQ(decode_jwt_claims("h.eyJhIjoifn5-In0.s"), json({{"a", "~~~"}}));
  EXPECT_EQ(decode_jwt_claims("h.eyJhIjoifn5+In0.s"), std::nullopt);
  EXPECT_EQ(decode_jwt_claims("h.eyJhIjoifn5+In0.s", sorv_lib::JwtPadding::Dropped), std::nullopt);
  EXPECT_EQ(decode_jwt_claims("h.eyJhIjoxfQ==.s", sorv_lib::JwtPadding::Dropped), json({{"a", 1}}));

  // exp must be a JSON integer that fits in a signed 64-bit value. A fraction, a numeric string,
  // the largest unsigned 64-bit value and a missing claim all give nullopt.
  EXPECT_EQ(token_expiry(jwt({{"exp", 1700000000}})), 1700000000);
  EXPECT_EQ(token_expiry(jwt({{"exp", 1.5}})), std::nullopt);
  EXPECT_EQ(token_expiry(jwt({{"exp", "1700000000"}})), std::nullopt);
  EXPECT_EQ(token_expiry(jwt({{"exp", 18446744073709551615ull}})), std::nullopt);
  EXPECT_EQ(token_expiry(jwt({{"sub", "x"}})), std::nullopt);

  // sub must have the UUID shape and is returned with its case kept. One character short, or a
  // non-hex letter, gives nullopt.
  EXPECT_EQ(token_user_id(jwt({{"sub", kUserId}})), kUserId);
  EXPECT_EQ(token_user_id(jwt({{"sub", "0F8FAD5B-D9CB-469F-A165-70867728950E"}})),
            "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(token_user_id(jwt({{"sub", std::string(kUserId).substr(1)}})), std::nullopt);
  EXPECT_EQ(token_user_id(jwt({{"sub", "0f8fad5b-d9cb-469f-a165-70867728950g"}})), std::nullopt);
}

// The code plus its reason phrase; codes without a known phrase get "<unknown status code>".
TEST(TokenClaims, StatusTexts) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(499), "499 <unknown status code>");
}

// The non-empty string error_code wins, and a non-string error_code falls back to a string code.
// An empty error_code gives nullopt even when code is present, as do a numeric code, a JSON array
// and text that is not JSON.
TEST(AuthErrors, ParseAuthError) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  for (auto c : {Case{R"({"error_code":"weak_password","code":"x"})", "weak_password"},
                 Case{R"({"code":"only_code"})", "only_code"},
                 Case{R"({"error_code":"","code":"x"})", std::nullopt},
                 Case{R"({"error_code":5,"code":"x"})", "x"}, Case{R"({"code":422})", std::nullopt},
                 Case{R"(["error_code"])", std::nullopt}, Case{"<html>", std::nullopt}}) {
    EXPECT_EQ(parse_auth_error(c.text), c.code) << c.text;
  }
}

// ---- the user endpoint ----

TEST_F(TokenLifecycle, LookupAndSignupLocale) {
  // No token: declined without a request.
  EXPECT_EQ(run(session_->lookup_session_user()).kind, UserLookup::Kind::Declined);
  // With no token, signup_locale succeeds with no locale rather than failing.
  EXPECT_EQ(*run(session_->signup_locale()), std::nullopt);
  EXPECT_TRUE(auth_.requests().empty());

  auto pair = auth_.issue(user_.email);
  ASSERT_TRUE(store_->store_access_token(pair.access));
  auto found = run(session_->lookup_session_user());
  ASSERT_EQ(found.kind, UserLookup::Kind::Found);
  EXPECT_EQ(found.user->id, user_.id);
  EXPECT_EQ(found.user->email, user_.email);
  auto seen = auth_.requests("GET", "/auth/v1/user").back();
  // The user endpoint gets both the bearer token and the apikey.
  EXPECT_EQ(seen.header("Authorization"), "Bearer " + pair.access);
  EXPECT_EQ(seen.header("apikey"), kKey);

  struct Case {
    json metadata;
    std::optional<std::string> locale;
  };
  // The locale is taken only when user_metadata is an object whose locale is a non-empty string.
  for (const auto& c : {Case{{{"locale", "de"}}, "de"}, Case{{{"locale", ""}}, std::nullopt},
                        Case{{{"locale", 7}}, std::nullopt}, Case{json::array(), std::nullopt}}) {
    auth_.queue("GET", "/auth/v1/user",
                Reply::json(200, {{"id", user_.id}, {"user_metadata", c.metadata}}));
    auto locale = run(session_->signup_locale());
    ASSERT_TRUE(locale);
    EXPECT_EQ(*locale, c.locale) << c.metadata.dump();
  }
  // A 401 from the user endpoint still gives a successful empty locale.
  auth_.queue("GET", "/auth/v1/user", Reply::json(401, {{"code", 401}}));
  EXPECT_EQ(*run(session_->signup_locale()), std::nullopt);
  // A 200 answer without an id is unreadable, so the lookup reports Failed.
  auth_.queue("GET", "/auth/v1/user", Reply::json(200, {{"email", "no id"}}));
  auto unreadable = run(session_->lookup_session_user());
  EXPECT_EQ(unreadable.kind, UserLookup::Kind::Failed);
}

// Port 1 refuses connections. The session tries again after a pause, and the real elapsed time of
// at least 600 ms is how the test sees that pause before the Http error.
TEST_F(TokenLifecycle, LookupRetriesOnceThenFails) {
  ASSERT_TRUE(store_->store_access_token(auth_.issue(user_.email).access));
  AuthSession::Options options;
  options.config = {"http://127.0.0.1:1", kKey};  // nothing listens there
  options.session = store_;
  options.clock = mp_.clock;
  options.runtime = runtime_;
  AuthSession offline(std::move(options));
  auto started = std::chrono::steady_clock::now();
  auto result = run(offline.signup_locale());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::Http);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

// The lookup started at start-up answers the boot's lookup when the token is still the one it
// used; a failure stands only for a call that came soon after it.
TEST_F(TokenLifecycle, EarlyLookupAnswersTheNextLookupOnce) {
  ASSERT_TRUE(store_->store_access_token(auth_.issue(user_.email).access));
  // The early lookup sends one GET and keeps its answer for the next lookup.
  run(session_->look_up_early());
  EXPECT_EQ(auth_.count("GET", "/auth/v1/user"), 1u);
  EXPECT_EQ(run(session_->lookup_session_user()).kind, UserLookup::Kind::Found);
  EXPECT_EQ(auth_.count("GET", "/auth/v1/user"), 1u);
  // Taken once: the next lookup asks the service.
  EXPECT_EQ(run(session_->lookup_session_user()).kind, UserLookup::Kind::Found);
  EXPECT_EQ(auth_.count("GET", "/auth/v1/user"), 2u);

  // A token replaced in between (the boot's refresh) is looked up again.
  run(session_->look_up_early());
  // Replacing the token makes the kept answer stale: early lookup plus fresh lookup bring the
  // count from 2 to 4.
  ASSERT_TRUE(store_->store_access_token(auth_.issue(user_.email).access));
  EXPECT_EQ(run(session_->lookup_session_user()).kind, UserLookup::Kind::Found);
  EXPECT_EQ(auth_.count("GET", "/auth/v1/user"), 4u);

  // A token about to be refreshed is not looked up early.
  sign_in_expiring(100);
  // With 100 s left the token is inside the 120 s refresh margin, so no early GET is sent.
  run(session_->look_up_early());
  EXPECT_EQ(auth_.count("GET", "/auth/v1/user"), 4u);
}

// A failed early lookup answers a lookup that follows soon, without new tries. Once the session's
// clock has moved 3001 ms, the lookup makes both tries again.
TEST_F(TokenLifecycle, EarlyLookupFailureStandsOnlyForAWhile) {
  ASSERT_TRUE(store_->store_access_token(
      StandInAuth::access_token_for(user_.id, user_.email, now() + 3600)));
  AuthSession::Options options;
  options.config = {"http://127.0.0.1:1", kKey};  // nothing listens there
  options.session = store_;
  options.clock = mp_.clock;
  options.runtime = runtime_;
  AuthSession offline(std::move(options));
  run(offline.look_up_early());
  // Soon after: the failure is the answer, with no second pair of tries.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(offline.lookup_session_user()).kind, UserLookup::Kind::Failed);
  // Under 600 ms of real time shows that the retry pause was not taken.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
  // Later: the lookup tries again (and waits its pause between the two tries).
  run(offline.look_up_early());
  // Only the memory clock moves; the real steady clock still measures the retry pause.
  mp_.clock->advance(3001ms);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(offline.lookup_session_user()).kind, UserLookup::Kind::Failed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

// The PUT carries the new password plus password_set metadata. The server's user changes, and the
// remembered password and e-mail follow it.
TEST_F(TokenLifecycle, SetPassword) {
  auto pair = auth_.issue(user_.email);
  ASSERT_TRUE(store_->store_access_token(pair.access));
  ASSERT_TRUE(run(session_->set_password("pw-new")));
  auto put = auth_.requests("PUT", "/auth/v1/user").back();
  EXPECT_EQ(put.json().dump(), R"({"password":"pw-new","data":{"password_set":true}})");
  EXPECT_EQ(auth_.user(user_.email)->password, "pw-new");
  EXPECT_EQ(store_->remembered_password(), "pw-new");
  EXPECT_EQ(store_->account_email(), "ann@example.com");

  // An answer without an e-mail: remembered under the session's address.
  auth_.queue("PUT", "/auth/v1/user", Reply::json(200, {{"id", user_.id}}));
  ASSERT_TRUE(run(session_->set_password("pw-third")));
  EXPECT_EQ(store_->remembered_password(), "pw-third");

  struct Case {
    Reply reply;
    const char* error;
  };
  // A refusal reads as status text plus the body's error code, or "unknown" when the body is not
  // JSON.
  for (const auto& c : {Case{Reply::json(422, {{"error_code", "weak_password"}}),
                             "set password failed (422 Unprocessable Entity, weak_password)"},
                        Case{Reply::text(500, "oops"),
                             "set password failed (500 Internal Server Error, unknown)"}}) {
    auth_.queue("PUT", "/auth/v1/user", c.reply);
    auto r = run(session_->set_password("pw-rejected"));
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), c.error);
    // A refused change leaves the last accepted password remembered.
    EXPECT_EQ(store_->remembered_password(), "pw-third");
  }
}

// refresh_session returns whether the user is still signed in and updates the held settings to
// match.
TEST_F(TokenLifecycle, RefreshSessionCommand) {
  Settings settings = default_settings();
  settings.user_email = "ann@example.com";
  settings.user_name = "Ann";
  SettingsHolder held(mp_.files, dir_ / "settings.json", settings);

  // The service is down, but the old token is still stored: still signed in, nothing changes.
  std::string access = sign_in_expiring(10);
  auth_.queue("POST", StandInAuth::kRefreshGrant, Reply::text(502, "bad gateway"));
  // A 502 is transient: the old token stays, the result is true and the settings keep the e-mail.
  EXPECT_TRUE(run(session_->refresh_session(held)));
  EXPECT_EQ(store_->access_token(), access);
  EXPECT_EQ(settings_snapshot(held).user_email, "ann@example.com");

  // Nothing to refresh with: signed out, and the settings forget the account.
  ASSERT_TRUE(store_->clear());
  make_session(2, 2);
  // With nothing stored, the result is false and the settings drop both user_email and user_name.
  EXPECT_FALSE(run(session_->refresh_session(held)));
  auto after = settings_snapshot(held);
  EXPECT_EQ(after.user_email, std::nullopt);
  EXPECT_EQ(after.user_name, std::nullopt);
}

// ---- process-wide ownership ----

TEST_F(TokenLifecycle, ProcessWideSessionAndLifecycleStayAliveWhileReplaced) {
  // Nothing is made on the side: without an installed store there is no session.
  install_session_store(nullptr);
  install_auth_session(nullptr);
  EXPECT_EQ(session(), nullptr);
  EXPECT_EQ(auth(), nullptr);
  EXPECT_FALSE(has_session());
  EXPECT_EQ(stored_access_token(), std::nullopt);
  EXPECT_FALSE(remember_credentials("ann@example.com", "pw"));
  // A lifecycle never starts a pool of its own: it is given the application's runtime.
  EXPECT_THROW(AuthSession(AuthSession::Options{.session = store_, .clock = mp_.clock}),
               std::invalid_argument);

  // Readers hold what they got while another thread keeps replacing both.
  const std::string token = sign_in_expiring(3600);
  // install_fresh puts back the store holding the signed-in token, plus a new session built on it.
  auto install_fresh = [&] {
    install_session_store(store_);
    install_auth_session(make_auth_session(store_, mp_.clock, runtime_));
  };
  install_fresh();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each reader takes its own shared_ptr copies, then uses them while the writer keeps swapping
    // the installed ones.
    readers.emplace_back([&] {
      while (!stop) {
        auto held_session = session();
        auto held_auth = auth();
        if (held_session && held_session->access_token() == token && held_auth &&
            held_auth->now_unix() > 0) {
          ++reads;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    install_fresh();
    // This store was never loaded and holds no token, so reads in this state are not counted.
    install_session_store(std::make_shared<SessionStore>(mp_.files, mp_.protector));
    install_auth_session(nullptr);
  }
  install_fresh();
  // After the final install, wait up to 10 s of real time for a hundred reads that saw the
  // signed-in pair.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reads < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  EXPECT_GE(reads.load(), 100);
  for (auto& t : readers) t.join();
  // Leaves nothing installed for the tests that follow.
  install_session_store(nullptr);
  install_auth_session(nullptr);
}

}  // namespace
}  // namespace sorv_lib
