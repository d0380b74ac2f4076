// The account record, the verification resend, account deletion and the formatting lab,
// against the stand-in backend and auth service.
#include <ctime>

#include "cloud/account_delete.h"
#include "cloud/lab_api.h"
#include "cloud/me_api.h"
#include "cloud/notes_api.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;
using sorv_lib::fmt_app_error;
namespace cloud = sorv_lib::cloud;

// An HTTP date, e.g. "Tue, 14 Nov 2023 22:13:20 GMT".
std::string http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r converts to UTC, matching the GMT suffix of the format.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class AccountTest : public CloudFixture {
 protected:
  // Turns a success into "(no error)" so every outcome can be compared as a string.
  std::string error_of(const sorv_lib::Result<cloud::Me>& r) {
    return r ? "(no error)" : fmt_app_error(r.error());
  }
  // An access token for Ann that the stand-in auth service never issued (so the backend
  // refuses it), expiring `seconds_left` from now.
  std::string store_unknown_token(std::int64_t seconds_left) {
    auto user = auth_.user(kAnn);
    std::string token = StandInAuth::access_token_for(user->id, kAnn, now() + seconds_left);
    EXPECT_TRUE(session_->store_access_token(token));
    // Selects the per-account key that local data such as notes is filed under.
    store_->set_user_key(kAnn);
    return token;
  }
};

TEST_F(AccountTest, TheRecordComesInTheDeclaredKeyOrder) {
  sign_in(kAnn);
  backend_.set_me(kAnn, nlohmann::ordered_json::parse(R"({
      "verify": {"link_sent": true, "state": "grace", "grace_words_left": 120},
      "extra": 1, "email": "ann@example.com", "user_id": "u1",
      "lifetime": {"dictations": 3, "words": 40, "audio_seconds": 9}})"));
  auto me = run(cloud::get_me(cloud()));
  ASSERT_TRUE(me) << error_of(me);
  // to_json writes keys in a fixed order whatever the server sent. It drops the unknown "extra"
  // and fills is_owner, active_dates and first_at with defaults.
  EXPECT_EQ(cloud::to_json(*me).dump(),
            R"({"user_id":"u1","email":"ann@example.com","is_owner":false,"lifetime":)"
            R"({"words":40,"audio_seconds":9,"dictations":3,"active_dates":[],"first_at":null},)"
            R"("verify":{"state":"grace","grace_words_left":120,"link_sent":true}})");
  auto request = backend_.requests("GET", "/me").at(0);
  // The record request carries the stored access token as a bearer token.
  EXPECT_EQ(request.header("Authorization"), "Bearer " + *session_->access_token());
}

TEST_F(AccountTest, ABackendUrlOfWhiteSpaceIsNoBackend) {
  sign_in(kAnn);
  for (const char* blank : {"", " \t "}) {
    SCOPED_TRACE(testing::PrintToString(blank));
    // Both an empty and an all-blank URL count as unset.
    set_proxy_url(blank);
    EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "Backend URL not configured");
  }
}

TEST_F(AccountTest, RecordErrorsBeforeAndAfterTheRequest) {
  // The checks run in order: signed in first, then a configured URL, then the URL's scheme and
  // host.
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "not signed in");
  sign_in(kAnn);
  set_proxy_url(std::nullopt);
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "Backend URL not configured");
  // The token travels to https, or to plain http on this machine only.
  set_proxy_url("http://backend.example.com");
  EXPECT_NE(error_of(run(cloud::get_me(cloud()))), "(no error)");
  // Plain http to a non-local host fails before any request leaves.
  EXPECT_EQ(backend_.count("GET", "/me"), 0u);

  set_proxy_url(backend_.url());
  backend_.queue("GET", "/me", Reply::text(503, "down for maintenance"));
  // A failure status reads as status text, a colon, then the body.
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "503 Service Unavailable: down for maintenance");
  backend_.queue("GET", "/me", Reply::json(200, {{"user_id", "u1"}}));
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))),
            R"(parse /me: missing field `email` (body: {"user_id":"u1"}))");
  backend_.queue("GET", "/me", Reply::text(200, R"({"user_id":"a","user_id":"b","email":"e"})"));
  // A JSON object that repeats a key is rejected.
  EXPECT_TRUE(error_of(run(cloud::get_me(cloud()))).starts_with("parse /me: duplicate field"));
}

TEST_F(AccountTest, AnExpiredTokenIsNotRenewedAndDoesNotCount) {
  store_unknown_token(200);
  // Preset to 1 so the test can see the streak neither grows nor resets.
  cloud()->me_rejected_streak.store(1);
  // By the time the refusal arrives the token has 60 s left: it ran out, nothing to renew.
  backend_.on("GET", "/me", [this](const RecordedRequest&) {
    // At the refusal the token has 60 s of its 200 s left.
    mp_.clock->advance(std::chrono::seconds(140));
    return Reply::json(401, {{"error", "expired"}});
  });
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "session expired");
  EXPECT_EQ(backend_.count("GET", "/me"), 1u);
  // Only the one GET, and the refusal does not count toward the streak; auth.me_unrenewed is
  // recorded instead.
  EXPECT_EQ(cloud()->me_rejected_streak.load(), 1u);
  auto names = telemetry_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "auth.me_unrenewed"), names.end());
  EXPECT_TRUE(events("sorv:auth-expired").empty());
}

TEST_F(AccountTest, ARefusedValidTokenIsRenewedOnceAndTheRetryAnswers) {
  // The backend refuses this token although it has an hour left. With a real refresh token stored,
  // one renewal and a retry succeed, and the streak returns to 0.
  store_unknown_token(3600);
  ASSERT_TRUE(session_->store_refresh_token(auth_.issue(kAnn).refresh));
  auto me = run(cloud::get_me(cloud()));
  ASSERT_TRUE(me) << error_of(me);
  EXPECT_EQ(me->email, kAnn);
  EXPECT_EQ(backend_.count("GET", "/me"), 2u);
  auto names = telemetry_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "heal.me_refreshed"), names.end());
  EXPECT_EQ(cloud()->me_rejected_streak.load(), 0u);
}

TEST_F(AccountTest, ThreeRefusalsInARowTellThePagesOnce) {
  // Each refusal here is a single GET, since renewing gives back the same token.
  store_unknown_token(3600);  // no refresh token: the renewal leaves the same token
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "session expired");
    EXPECT_EQ(cloud()->me_rejected_streak.load(), static_cast<unsigned>(i));
  }
  EXPECT_TRUE(events("sorv:auth-expired").empty());
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "session expired");
  // The third refusal in a row sends one sorv:auth-expired with reason me_rejected, and the streak
  // starts again at 0.
  EXPECT_EQ(events("sorv:auth-expired"), std::vector<std::string>{"me_rejected"});
  EXPECT_EQ(cloud()->me_rejected_streak.load(), 0u);
  EXPECT_EQ(backend_.count("GET", "/me"), 3u);  // no retry: nothing new to retry with

  // Any other answer in between starts the count again.
  EXPECT_EQ(error_of(run(cloud::get_me(cloud()))), "session expired");
  backend_.queue("GET", "/me", Reply::text(500, "x"));
  (void)run(cloud::get_me(cloud()));
  // A 500 between refusals also resets the streak.
  EXPECT_EQ(cloud()->me_rejected_streak.load(), 0u);
}

TEST_F(AccountTest, TheDateHeaderSetsTheServerClockOffsetWithinItsLimits) {
  sign_in(kAnn);
  struct Case {
    std::int64_t skew;
    std::int64_t expected;
  };
  // The server's Date header sets the offset only within limits: 10 s of skew is ignored, ±300 s
  // is taken and three days is ignored.
  for (const Case c : {Case{10, 0}, Case{300, 300}, Case{-300, -300}, Case{3 * 86400, 0}}) {
    // The offset is process-wide, so each case starts from 0.
    sorv_lib::set_server_clock_offset(0);
    backend_.queue("GET", "/me",
                   Reply::json(200, {{"user_id", "u"}, {"email", kAnn}})
                       .with_header("Date", http_date(now() + c.skew)));
    ASSERT_TRUE(run(cloud::get_me(cloud())));
    EXPECT_EQ(sorv_lib::server_clock_offset(), c.expected) << c.skew;
  }
}

TEST_F(AccountTest, VerifyResendAnswers) {
  EXPECT_EQ(fmt_app_error(run(cloud::verify_resend(cloud())).error()), "not signed in");
  sign_in(kAnn);
  auto sent = run(cloud::verify_resend(cloud()));
  ASSERT_TRUE(sent);
  // retry_after_seconds is 60 here, as this backend answered.
  EXPECT_EQ(cloud::to_json(*sent).dump(),
            R"({"sent":true,"reason":null,"retry_after_seconds":60})");

  // A 429 is a result, not an error: sent false with reason throttled.
  backend_.queue("POST", "/verify/resend", Reply::text(429, "slow down"));
  auto throttled = run(cloud::verify_resend(cloud()));
  ASSERT_TRUE(throttled);
  EXPECT_EQ(cloud::to_json(*throttled).dump(),
            R"({"sent":false,"reason":"throttled","retry_after_seconds":null})");

  backend_.queue("POST", "/verify/resend", Reply::text(401, "no"));
  // Other refusals are errors carrying the status text.
  EXPECT_EQ(fmt_app_error(run(cloud::verify_resend(cloud())).error()),
            "verify_resend: 401 Unauthorized");
  backend_.queue("POST", "/verify/resend", Reply::text(200, "[]"));
  // A 200 whose body is a JSON array is a parse error.
  EXPECT_TRUE(fmt_app_error(run(cloud::verify_resend(cloud())).error())
                  .starts_with("parse /verify/resend: "));
}

TEST_F(AccountTest, RefusedDeletionsAnswerACodeAndKeepEverything) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // team_owner maps to one code and both revocation codes map to another. Any other code, body or
  // status gives deleteFailed.
  const Case cases[] = {
      {403, R"({"code":"team_owner"})", "deleteRefusedTeam"},
      {409, R"({"code":"apple_revocation_failed"})", "deleteRefusedApple"},
      {409, R"({"code":"apple_revocation_unavailable"})", "deleteRefusedApple"},
      {409, R"({"code":"other"})", "deleteFailed"},
      {500, "<html>oops</html>", "deleteFailed"},
      {400, "", "deleteFailed"},
  };
  sign_in(kAnn);
  ASSERT_TRUE(sorv_lib::save_note(*store_, {"mine", "", 0, "default"}));
  for (const auto& c : cases) {
    backend_.queue("POST", "/me/delete", Reply::text(c.status, c.body));
    auto r = run(cloud::delete_account(cloud()));
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), c.code) << c.body;
  }
  // After every refusal the session, the user key and the note are all kept.
  EXPECT_TRUE(session_->has_session());
  EXPECT_EQ(store_->read_user_key(), kAnn);
  EXPECT_EQ(sorv_lib::load_note(*store_, "default")->body, "mine");
}

TEST_F(AccountTest, AnAcceptedDeletionWipesOnlyTheAccountsTraces) {
  sign_in(kBob);
  // Notes are filed per user key, so kBob's note sits apart from kAnn's.
  ASSERT_TRUE(sorv_lib::save_note(*store_, {"bob's", "", 0, "default"}));
  sign_in(kAnn);
  ASSERT_TRUE(sorv_lib::save_note(*store_, {"ann's", "", 0, "default"}));
  ASSERT_TRUE(run(cloud::delete_account(cloud())));
  EXPECT_EQ(backend_.deleted_accounts(), std::vector<std::string>{kAnn});
  // The deletion request carries a fixed confirmation body.
  EXPECT_EQ(backend_.requests("POST", "/me/delete").at(0).body, R"({"confirm":"DELETE"})");
  // Acceptance clears the tokens and the user key.
  EXPECT_FALSE(session_->has_session());
  EXPECT_FALSE(session_->refresh_token());
  EXPECT_FALSE(store_->read_user_key());
  store_->set_user_key(kBob);
  // Only the deleted account's note is gone; kBob's still loads.
  EXPECT_EQ(sorv_lib::load_note(*store_, "default")->body, "bob's");
  store_->set_user_key(kAnn);
  EXPECT_EQ(sorv_lib::load_note(*store_, "default")->body, "");
}

TEST_F(AccountTest, DeletionWhileSignedOutSendsNothing) {
  // Without a session the call fails locally and posts nothing.
  EXPECT_EQ(fmt_app_error(run(cloud::delete_account(cloud())).error()), "not signed in");
  EXPECT_EQ(backend_.count("POST", "/me/delete"), 0u);
}

TEST_F(AccountTest, TheFormattingLabSendsTheSettingsAndAnswersTheResult) {
  sign_in(kAnn);
  auto settings = sorv_lib::settings_snapshot(*settings_);
  settings.tone_enabled = true;
  settings.style = sorv_lib::Style::Concise;
  settings.intent_enabled = false;
  settings.fmt_fillers = true;
  settings.voice_commands_off = {"newline", "period"};
  settings_->hold(settings);

  // Style goes out lowercased, disabled intent as mode "none", and the disabled voice commands
  // joined by commas. The fmt object has a fixed key order, its mode from the argument and
  // chatCasual from the boolean.
  auto result = run(cloud::format_text(cloud(), "um hello", "smart", true));
  ASSERT_TRUE(result) << fmt_app_error(result.error());
  EXPECT_EQ(
      cloud::to_json(*result).dump(),
      R"({"text":"[smart] um hello","guard":"kept","prompt_version":"fmt-1","cleanup_ms":12})");
  auto body = backend_.requests("POST", "/transcribe/format").at(0).json();
  EXPECT_EQ(body["style"], "concise");
  EXPECT_EQ(body["mode"], "none");
  EXPECT_EQ(body["cmd_off"], "newline,period");
  std::vector<std::string> keys;
  for (const auto& [key, value] : body["fmt"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "fillers", "selfCorrect", "lists", "ampm",
                                            "handles", "chatCasual"}));
  EXPECT_EQ(body["fmt"]["mode"], "smart");
  EXPECT_EQ(body["fmt"]["chatCasual"], true);

  auto plain = run(cloud::format_text(cloud(), "x", "literal", false));
  ASSERT_TRUE(plain);
  // This answer has no guard, so guard reads false.
  EXPECT_FALSE(plain->guard);

  const std::string long_body(500, 'e');
  backend_.queue("POST", "/transcribe/format", Reply::text(502, long_body));
  EXPECT_EQ(fmt_app_error(run(cloud::format_text(cloud(), "x", "smart", false)).error()),
            "502 Bad Gateway: " + long_body);
  backend_.queue("POST", "/transcribe/format",
                 Reply::json(200, {{"text", "t"}, {"prompt_version", "v"}, {"cleanup_ms", -1}}));
  EXPECT_TRUE(fmt_app_error(run(cloud::format_text(cloud(), "x", "smart", false)).error())
                  .starts_with("parse /transcribe/format: "));
  set_proxy_url(std::nullopt);
  // An unset backend URL is reported before any request.
  EXPECT_EQ(fmt_app_error(run(cloud::format_text(cloud(), "x", "smart", false)).error()),
            "Backend URL not configured");
}

}  // namespace
}  // namespace sorv_test
