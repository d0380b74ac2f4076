// The session commands through the dispatcher against the stand-in auth service: password
// sign-in, remembered credentials and legacy saved accounts, sign-out, refresh, the sign-up
// locale, the password change and identity hydration with its offline fallback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "store/history_store.h"
#include "support/stand_in_server.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_test::Reply;
using sorv_test::StandInAuth;

namespace {

constexpr const char* kKey = "sb_publishable_commands_test";

class SessionCommandsTest : public sorv_test::CommandFixture {
 protected:
  SessionCommandsTest() {
    auto store = sorv_lib::open_history_store(dir.path(), mem.clock);
    EXPECT_TRUE(store) << sorv_lib::fmt_app_error(store.error());
    state->store = *store;
    auth.set_now([clock = mem.clock] { return unix_now(*clock); });
    use_auth_service(auth.url());
    // The lock lets this hook run on any thread while `reconciled()` reads the list.
    state->spawn_vocab_reconcile = [this](const std::string& email) {
      std::lock_guard lock(mutex_);
      reconciled_.push_back(email);
    };
  }

  // Whole seconds since the epoch; duration_cast truncates, so a wall time 1.9 s past the epoch
  // gives 1.
  static std::int64_t unix_now(const sorv_lib::platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch())
        .count();
  }

  // The commands' token lifecycle talks to this address.
  void use_auth_service(const std::string& url) {
    // Replaces `state->auth`, so a test can point the commands at an unreachable address partway
    // through and back again; telemetry from the session itself is dropped.
    sorv_lib::AuthSession::Options options;
    options.config = {url, kKey};
    options.session = session;
    options.clock = mem.clock;
    options.runtime = state->runtime;
    options.telemetry = [](const std::string&, nlohmann::ordered_json) {};
    state->auth = std::make_shared<sorv_lib::AuthSession>(std::move(options));
  }

  // A signed-in session of `email` as the service would have handed it out.
  void signed_in_as(const std::string& email) {
    // Stores the tokens directly, with no sign-in command, so no grant request is recorded and no
    // credentials are remembered.
    auto pair = auth.issue(email);
    ASSERT_TRUE(session->store_access_token(pair.access));
    ASSERT_TRUE(session->store_refresh_token(pair.refresh));
  }

  std::optional<std::string> user_key() { return state->store->read_user_key(); }

  // "settings.json" as a new process would read it; null when it was never written.
  json settings_file() {
    // A JSON null for a missing file lets tests tell "never written" apart from a file whose
    // fields are null.
    if (!std::filesystem::exists(settings_path())) return nullptr;
    return json::parse(sorv_test::read_file(settings_path()));
  }

  std::vector<std::string> reconciled() {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so callers never read the list while the hook appends to it.
    return reconciled_;
  }

  StandInAuth auth;

 private:
  std::mutex mutex_;
  std::vector<std::string> reconciled_;
};

// ---- password sign-in, saved accounts, sign-out ------------------------------------------

TEST_F(SessionCommandsTest, PasswordSignInUsesTheTrimmedLowerCaseAddressAndSignOutForgetsIt) {
  auth.add_user("ada@example.com", "pw-1");
  const std::string missing =
      R"({"sorv_session":{"status":"missing"},"sorv_session_refresh":{"status":"missing"}})";
  const std::string present =
      R"({"sorv_session":{"status":"present"},"sorv_session_refresh":{"status":"present"}})";
  EXPECT_EQ(text_of("debug_keychain"), missing);

  auto inv = invoke("signin_password", {{"email", "  Ada@Example.COM "}, {"password", "pw-1"}});
  EXPECT_EQ(inv.get().json, "null");
  auto grants = auth.requests("POST", "/auth/v1/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].json()["email"], "ada@example.com");
  EXPECT_EQ(session->account_email(), "ada@example.com");
  EXPECT_EQ(session->remembered_password(), "pw-1");
  EXPECT_EQ(user_key(), "ada@example.com");
  EXPECT_EQ(text_of("debug_keychain"), present);

  auto signed_out = invoke("sign_out");
  EXPECT_TRUE(signed_out.answered_at_once);
  EXPECT_EQ(signed_out.get().json, "null");
  EXPECT_EQ(text_of("debug_keychain"), missing);
  // Sign-out leaves a default-constructed snapshot, with tokens, credentials and accounts all
  // gone, and clears the user key.
  EXPECT_EQ(session->snapshot(), sorv_lib::StoredSession{});
  EXPECT_EQ(user_key(), std::nullopt);

  // A refused password keeps the signed-out state and keys nothing.
  EXPECT_EQ(error_of("signin_password", {{"email", "ada@example.com"}, {"password", "wrong"}}),
            "sign-in failed (400 Bad Request)");
  EXPECT_FALSE(session->has_session());
  EXPECT_EQ(user_key(), std::nullopt);
}

TEST_F(SessionCommandsTest, SignOutThatCannotWriteTheFileKeepsTheUserKey) {
  auth.add_user("ada@example.com", "pw-1");
  result_of("signin_password", {{"email", "ada@example.com"}, {"password", "pw-1"}});
  // Every write fails from here on; sign-out reports it with an "io: " prefix, yet the session in
  // memory is already cleared while the user key, which needs a write, stays.
  mem.files->fail_writes("Read-only file system (os error 30)");
  EXPECT_EQ(error_of("sign_out"), "io: Read-only file system (os error 30)");
  EXPECT_FALSE(session->has_session());  // memory is already signed out
  EXPECT_EQ(user_key(), "ada@example.com");
}

TEST_F(SessionCommandsTest, SavedAccountsAreListedForgottenAndSignedInWithByExactAddress) {
  // The list is a legacy field: empty in normal use, and then nothing goes to the service.
  EXPECT_EQ(result_of("list_saved_accounts"), json::array());
  EXPECT_EQ(error_of("signin_with_saved_account", {{"email", "ada@example.com"}}),
            "no saved account for that email");
  EXPECT_EQ(auth.requests().size(), 0u);

  auth.add_user("Bo@Example.com", "pw-bo");
  // The expected listing puts last_used_at 9 first, then the two 5s in address order ("ada" before
  // "cy").
  ASSERT_TRUE(session->set_saved_accounts({{"ada@example.com", "pw-a", 5, "Ada"},
                                           {"Bo@Example.com", "pw-bo", 9, std::nullopt},
                                           {"cy@example.com", "pw-c", 5, std::nullopt}}));
  EXPECT_EQ(text_of("list_saved_accounts"),
            R"([{"email":"Bo@Example.com","last_used_at":9,"display_name":null},)"
            R"({"email":"ada@example.com","last_used_at":5,"display_name":"Ada"},)"
            R"({"email":"cy@example.com","last_used_at":5,"display_name":null}])");

  // Matched byte for byte, sent as stored, keyed trimmed and lower-cased.
  EXPECT_EQ(error_of("signin_with_saved_account", {{"email", "bo@example.com"}}),
            "no saved account for that email");
  result_of("signin_with_saved_account", {{"email", "Bo@Example.com"}});
  // The grant carries the address as stored, while the user key is its trimmed, lower-case form.
  EXPECT_EQ(auth.requests("POST", "/auth/v1/token").back().json()["email"], "Bo@Example.com");
  EXPECT_EQ(user_key(), "bo@example.com");

  // Remembering the credentials of the sign-in emptied the list; forgetting an address that
  // is not there still rewrites the session file.
  ASSERT_TRUE(session->set_saved_accounts(
      {{"ada@example.com", "pw-a", 5, "Ada"}, {"cy@example.com", "pw-c", 5, std::nullopt}}));
  // Removing the file shows the forget of an unknown address writes it anew.
  std::filesystem::remove(dir / "session.json");
  result_of("forget_account", {{"email", "nobody@example.com"}});
  EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));
  result_of("forget_account", {{"email", "ada@example.com"}});
  auto left = session->snapshot();
  ASSERT_EQ(left.accounts.size(), 1u);
  EXPECT_EQ(left.accounts[0].email, "cy@example.com");
  EXPECT_TRUE(left.access.has_value());  // tokens are not touched
}

TEST_F(SessionCommandsTest, SaveCredentialsRemembersAndKeysAsWritten) {
  struct Case {
    std::string email, password;
    std::optional<std::string> remembered_email, remembered_password, key;
  };
  const Case cases[] = {
      {"Ada@Example.com", "pw", "Ada@Example.com", "pw", "ada@example.com"},
      // An address with an empty password forgets the credentials yet keys the account.
      {"ada@example.com", "", std::nullopt, std::nullopt, "ada@example.com"},
      {"", "pw", std::nullopt, std::nullopt, std::nullopt},
      // Blanks only: both texts remembered as they are, no account keyed.
      {"   ", "pw", "   ", "pw", std::nullopt},
  };
  // Each case starts from an old key, so the expected key shows whether the command replaced it or
  // cleared it; for the empty and the blank-only address it ends cleared.
  for (const auto& c : cases) {
    state->store->set_user_key("old@example.com");
    auto inv = invoke("save_credentials", {{"email", c.email}, {"password", c.password}});
    EXPECT_TRUE(inv.answered_at_once);
    EXPECT_EQ(inv.get().json, "null") << c.email;
    EXPECT_EQ(session->account_email(), c.remembered_email) << c.email;
    EXPECT_EQ(session->remembered_password(), c.remembered_password) << c.email;
    EXPECT_EQ(user_key(), c.key) << c.email;
  }
}

// ---- refresh, locale, password ---------------------------------------------------------------

TEST_F(SessionCommandsTest, RefreshWithoutAnySessionAnswersFalseAndSignsTheSettingsOut) {
  // Identity fields in settings with no tokens at all: the refresh answers false, nulls both
  // fields on disk, leaves the user key and makes no request.
  change_settings([](sorv_lib::Settings& s) {
    s.user_email = "ada@example.com";
    s.user_name = "Ada";
  });
  state->store->set_user_key("ada@example.com");
  auto inv = invoke("refresh_session");
  EXPECT_EQ(inv.get().json, "false");
  auto file = settings_file();
  ASSERT_TRUE(file.is_object());
  EXPECT_TRUE(file["user_email"].is_null());
  EXPECT_TRUE(file["user_name"].is_null());
  EXPECT_EQ(user_key(), "ada@example.com");  // the key is not the refresh's business
  EXPECT_EQ(auth.requests().size(), 0u);

  // With a live session the answer is true and the settings stay.
  auth.add_user("ada@example.com", "pw-1");
  // With live tokens the refresh answers true.
  signed_in_as("ada@example.com");
  EXPECT_EQ(result_of("refresh_session"), true);
}

TEST_F(SessionCommandsTest, SignupLocaleReadsTheUsersMetadata) {
  EXPECT_TRUE(result_of("signup_locale").is_null());  // no token: no request
  EXPECT_EQ(auth.requests().size(), 0u);
  struct Case {
    json metadata;
    json locale;
  };
  // Only a non-empty text locale comes back; an empty text, a number or no key at all gives null.
  const Case cases[] = {{{{"locale", "pt-BR"}}, "pt-BR"},
                        {{{"locale", ""}}, nullptr},
                        {{{"locale", 7}}, nullptr},
                        {json::object(), nullptr}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh address per case (u0 to u3), so each sign-in reads that user's own metadata.
    const std::string email = "u" + std::to_string(n++) + "@example.com";
    auth.add_user(email, "pw").metadata = c.metadata;
    signed_in_as(email);
    EXPECT_EQ(result_of("signup_locale"), c.locale) << c.metadata;
  }
  // A refused token makes the answer null rather than an error.
  auth.queue("GET", "/auth/v1/user", Reply::json(401, {{"code", 401}}));
  EXPECT_TRUE(result_of("signup_locale").is_null());
}

TEST_F(SessionCommandsTest, SetPasswordChangesItAtTheServiceAndRemembersIt) {
  // Without `password` the argument check fails before any request goes out.
  EXPECT_EQ(error_of("set_password"),
            "invalid args `password` for command `set_password`: command set_password missing "
            "required key password");
  EXPECT_EQ(auth.requests().size(), 0u);

  auth.add_user("ada@example.com", "old-pw");
  result_of("signin_password", {{"email", "ada@example.com"}, {"password", "old-pw"}});
  EXPECT_EQ(result_of("set_password", {{"password", "new-pw"}}), nullptr);
  auto put = auth.requests("PUT", "/auth/v1/user");
  ASSERT_EQ(put.size(), 1u);
  // The body sets the new password and marks `password_set` in the user's data in the same
  // request.
  EXPECT_EQ(put[0].body, R"({"password":"new-pw","data":{"password_set":true}})");
  EXPECT_EQ(auth.user("ada@example.com")->password, "new-pw");
  EXPECT_EQ(session->remembered_password(), "new-pw");

  // On a refused change (422, weak_password) the remembered password stays at the last accepted
  // one.
  auth.queue("PUT", "/auth/v1/user", Reply::json(422, {{"error_code", "weak_password"}}));
  EXPECT_EQ(error_of("set_password", {{"password", "x"}}),
            "set password failed (422 Unprocessable Entity, weak_password)");
  EXPECT_EQ(session->remembered_password(), "new-pw");
}

// ---- identity -------------------------------------------------------------------------------

TEST_F(SessionCommandsTest, HydrationKeysTheAccountAndRecordsItsAddressAndName) {
  // The user is registered with capitals; the answer, the settings file and the key use the
  // lower-case form.
  auth.add_user("Ada@Example.COM", "pw").metadata = {{"name", "Ada L."}};
  signed_in_as("Ada@Example.COM");

  auto answer = result_of("hydrate_identity");
  EXPECT_EQ(answer["user_email"], "ada@example.com");
  EXPECT_EQ(answer["user_name"], "Ada L.");
  EXPECT_EQ(settings_file()["user_email"], "ada@example.com");
  EXPECT_EQ(user_key(), "ada@example.com");
  // The reconcile trigger gets the address as the service holds it, capitals included.
  EXPECT_EQ(reconciled(), std::vector<std::string>{"Ada@Example.COM"});

  // Nothing changed since: no write, the same answer, the key and the trigger all the same.
  std::filesystem::remove(settings_path());
  state->store->set_user_key(std::nullopt);
  EXPECT_EQ(result_of("hydrate_identity"), answer);
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(user_key(), "ada@example.com");
  EXPECT_EQ(reconciled().size(), 2u);

  // A name that is not a text clears the stored one.
  auth.add_user("bo@example.com", "pw").metadata = {{"name", 42}};
  signed_in_as("bo@example.com");
  answer = result_of("hydrate_identity");
  EXPECT_EQ(answer["user_email"], "bo@example.com");
  EXPECT_TRUE(answer["user_name"].is_null());
  EXPECT_TRUE(telemetry_named("heal.hydrate_offline").empty());
}

TEST_F(SessionCommandsTest, HydrationFallsBackToTheTokensAddressWhenTheServiceGivesNone) {
  // The fallback reads the `email` claim of this token.
  const auto token_for = [](const std::string& email) {
    return StandInAuth::make_jwt({{"sub", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                  {"email", email},
                                  {"exp", 4'000'000'000}});
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;  // the service's side
    std::string reason;
  };
  // Each way the lookup can fail maps to its own reason in the telemetry event.
  const Case cases[] = {
      {"service down", [&] { use_auth_service("http://127.0.0.1:1"); }, "lookup_failed"},
      {"token refused",
       [&] {
         auth.queue("GET", "/auth/v1/user", Reply::json(401, {{"code", 401}}));
       },
       "lookup_refused"},
      {"user without an address",
       [&] {
         auth.queue("GET", "/auth/v1/user", Reply::json(200, {{"id", "u-1"}}));
       },
       "no_email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_auth_service(auth.url());
    c.arrange();
    ASSERT_TRUE(session->store_access_token(token_for(" Cy@Example.com ")));
    change_settings([](sorv_lib::Settings& s) {
      s.user_email = "old@example.com";
      s.user_name = "Old";
    });
    // Counted before, so exactly one new event per case can be checked.
    const auto before = telemetry_named("heal.hydrate_offline").size();

    auto answer = result_of("hydrate_identity");
    EXPECT_EQ(answer["user_email"], "cy@example.com");
    EXPECT_TRUE(answer["user_name"].is_null());
    EXPECT_EQ(settings_file()["user_email"], "cy@example.com");
    EXPECT_EQ(user_key(), "cy@example.com");
    EXPECT_EQ(reconciled().back(), "cy@example.com");
    auto sent = telemetry_named("heal.hydrate_offline");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().dump(), json({{"reason", c.reason}}).dump());
  }
}

TEST_F(SessionCommandsTest, HydrationWithoutAUsableFallbackChangesNothing) {
  // The service is unreachable for every case, so only the token can supply an address.
  use_auth_service("http://127.0.0.1:1");
  change_settings([](sorv_lib::Settings& s) { s.user_email = "old@example.com"; });
  struct Case {
    std::optional<json> claims;  // none: no access token at all
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, false},  // no token: nothing asked, nothing to fall back on
      {json{{"email", "no-at-sign"}}, true},
      {json{{"email", "   "}}, true},
      {json{{"sub", "x"}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(session->store_access_token(c.claims ? StandInAuth::make_jwt(*c.claims) : ""));
    auto answer = invoke("hydrate_identity").get();
    // With no token the answer succeeds and keeps the stored address; a token without a usable
    // address fails with the lookup's error.
    EXPECT_EQ(answer.ok, !c.fails) << answer.json;
    if (c.fails) {
      // The lookup's own error: the service could not be reached.
      EXPECT_TRUE(json::parse(answer.json).get<std::string>().starts_with("http: ")) << answer.json;
    } else {
      EXPECT_EQ(json::parse(answer.json)["user_email"], "old@example.com");
    }
  }
  // Across all cases nothing was keyed, written, reconciled or reported.
  EXPECT_EQ(user_key(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_TRUE(reconciled().empty());
  EXPECT_TRUE(telemetry_named("heal.hydrate_offline").empty());
}

}  // namespace
