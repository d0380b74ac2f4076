// The session commands: password sign-in, the remembered credentials and the legacy saved
// accounts, sign-out, keeping the session fresh, the account's sign-up locale, which session
// tokens are held, the password change and identity hydration. They call the session store
// and the token lifecycle in a fixed order and set the active user key after a success.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "auth/jwt.h"
#include "auth/keys.h"
#include "commands/bodies.h"
#include "commands/meeting_commands.h"
#include "ground/text.h"
#include "meeting/pending.h"
#include "meeting/stop.h"

namespace sorv_lib::commands {

namespace {

// Sets (or clears) the active user key when this process has a history store.
void set_user_key(const CommandContext& state, std::optional<std::string_view> email) {
  if (state.store) state.store->set_user_key(email);
}

Result<SessionStore*> session_store(const CommandContext& state) {
  if (!state.session) return fail(AppError::other("the session is not available in this process"));
  return state.session.get();
}

Result<AuthSession*> auth_session(const CommandContext& state) {
  if (!state.auth)
    return fail(AppError::other("the auth service is not available in this process"));
  return state.auth.get();
}

// A save that did not reach the file for want of a folder or a keyring still counts: the
// session holds for this run.
Result<void> saved(const Result<SaveOutcome>& outcome) {
  if (!outcome) return fail(outcome.error());
  return {};
}

// ---- sign-in ----

asio::awaitable<Result<void>> signin_password(const CommandContext& state, std::string email,
                                              std::string password) {
  auto auth = auth_session(state);
  if (!auth) co_return fail(auth.error());
  std::string normalised = unicode_lowercase(trim_unicode(email));
  auto signed_in = co_await (*auth)->password_signin(normalised, std::move(password));
  if (!signed_in) co_return fail(signed_in.error());
  set_user_key(state, normalised);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> signin_with_saved_account(const CommandContext& state,
                                                        std::string email) {
  auto auth = auth_session(state);
  if (!auth) co_return fail(auth.error());
  auto session = session_store(state);
  if (!session) co_return fail(session.error());
  std::optional<std::string> password;
  for (const auto& account : (*session)->snapshot().accounts) {
    if (account.email == email) {
      password = account.password;
      break;
    }
  }
  if (!password) co_return fail(AppError::other("no saved account for that email"));
  auto signed_in = co_await (*auth)->password_signin(email, std::move(*password));
  if (!signed_in) co_return fail(signed_in.error());
  set_user_key(state, email);
  co_return Result<void>{};
}

Result<void> save_credentials(const CommandContext& state, const std::string& email,
                              const std::string& password) {
  auto session = session_store(state);
  if (!session) return fail(session.error());
  if (auto ok = saved((*session)->remember_credentials(email, password)); !ok) return ok;
  // An e-mail with an empty password forgets the credentials but still keys the account.
  if (trim_unicode(email).empty()) {
    set_user_key(state, std::nullopt);
  } else {
    set_user_key(state, email);
  }
  return {};
}

nlohmann::ordered_json list_saved_accounts(const SessionStore& session) {
  auto accounts = session.snapshot().accounts;
  std::stable_sort(
      accounts.begin(), accounts.end(),
      [](const SavedAccount& a, const SavedAccount& b) { return a.last_used_at > b.last_used_at; });
  auto list = nlohmann::ordered_json::array();
  for (const auto& account : accounts) {
    nlohmann::ordered_json entry;
    entry["email"] = account.email;
    entry["last_used_at"] = account.last_used_at;
    entry["display_name"] = account.display_name ? nlohmann::ordered_json(*account.display_name)
                                                 : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

Result<void> sign_out(const CommandContext& state) {
  auto session = session_store(state);
  if (!session) return fail(session.error());
  if (auto ok = saved((*session)->clear()); !ok) return ok;
  set_user_key(state, std::nullopt);
  return {};
}

// "present", "empty", "missing" or "error" for one of the session tokens.
const char* token_status(KeyStore& keys, Provider kind) {
  auto secret = keys.get_secret(kind);
  if (secret) return secret->empty() ? "empty" : "present";
  return secret.error().kind() == AppError::Kind::MissingKey ? "missing" : "error";
}

// ---- identity ----

// The account named by the stored access token's "email" claim: trimmed, ASCII lower-cased,
// and only when it holds an at sign.
std::optional<std::string> offline_account(SessionStore& session) {
  auto token = session.access_token();
  if (!token || token->empty()) return std::nullopt;
  auto claims = decode_jwt_claims(*token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto email = claims->find("email");
  if (email == claims->end() || !email->is_string()) return std::nullopt;
  std::string address = ascii_lowercase(trim_unicode(email->get<std::string>()));
  if (address.empty() || address.find('@') == std::string::npos) return std::nullopt;
  return address;
}

// Makes `email` the active account: its user key, its vocabulary reconciliation, and the
// takes and meeting audio kept on disk for it (a session that expired during a take kept it
// there, a sign-out during a meeting set the meeting aside) sent now rather than later.
void adopt_account(const std::shared_ptr<CommandContext>& state, const std::string& email) {
  set_user_key(*state, email);
  if (state->spawn_vocab_reconcile) state->spawn_vocab_reconcile(email);
  if (state->take) state->take->resend_kept_takes();
  if (state->meeting) meeting::spawn_pending_retry(meeting_env(state));
}

asio::awaitable<Result<Settings>> hydrate_identity(std::shared_ptr<CommandContext> state) {
  auto auth = auth_session(*state);
  if (!auth) co_return fail(auth.error());
  const Settings before = settings_snapshot(*state->settings);
  UserLookup lookup = co_await (*auth)->lookup_session_user();

  const char* reason = "lookup_failed";
  if (lookup.kind == UserLookup::Kind::Found) {
    const SessionUser& user = *lookup.user;
    if (user.email && !user.email->empty()) {
      adopt_account(state, *user.email);
      std::optional<std::string> name;
      if (user.user_metadata && user.user_metadata->is_object()) {
        auto it = user.user_metadata->find("name");
        if (it != user.user_metadata->end() && it->is_string()) name = it->get<std::string>();
      }
      std::string address = unicode_lowercase(*user.email);
      if (before.user_email != address || before.user_name != name) {
        co_return modify_settings(*state->settings, [&](Settings& s) {
          s.user_email = address;
          s.user_name = name;
        });
      }
      co_return before;
    }
    reason = "no_email";
  } else if (lookup.kind == UserLookup::Kind::Declined) {
    reason = "lookup_refused";
  }

  std::optional<std::string> address;
  if (state->session) address = offline_account(*state->session);
  if (!address) {
    if (lookup.kind == UserLookup::Kind::Failed) co_return fail(*lookup.error);
    co_return before;
  }
  spdlog::warn("identity lookup gave no answer ({}); using the stored session's account", reason);
  send_telemetry(*state, "heal.hydrate_offline", {{"reason", reason}});
  adopt_account(state, *address);
  if (before.user_email != *address) {
    co_return modify_settings(*state->settings, [&](Settings& s) {
      s.user_email = *address;
      s.user_name.reset();
    });
  }
  co_return before;
}

}  // namespace

asio::awaitable<CommandAnswer> command_signin_password(const CommandCall& call) {
  auto args = call.args();
  auto email = args.required<std::string>("email");
  if (!email) co_return answer_error(email.error());
  auto password = args.required<std::string>("password");
  if (!password) co_return answer_error(password.error());
  co_return answer_void(
      co_await signin_password(*call.state, std::move(*email), std::move(*password)));
}

asio::awaitable<CommandAnswer> command_signin_with_saved_account(const CommandCall& call) {
  auto email = call.args().required<std::string>("email");
  if (!email) co_return answer_error(email.error());
  co_return answer_void(co_await signin_with_saved_account(*call.state, std::move(*email)));
}

CommandAnswer command_save_credentials(const CommandCall& call) {
  auto args = call.args();
  auto email = args.required<std::string>("email");
  if (!email) return answer_error(email.error());
  auto password = args.required<std::string>("password");
  if (!password) return answer_error(password.error());
  return answer_void(save_credentials(*call.state, *email, *password));
}

CommandAnswer command_list_saved_accounts(const CommandCall& call) {
  // Without a session there is nothing remembered.
  if (!call.state->session) return answer_value(nlohmann::ordered_json::array());
  return answer_value(list_saved_accounts(*call.state->session));
}

CommandAnswer command_forget_account(const CommandCall& call) {
  auto email = call.args().required<std::string>("email");
  if (!email) return answer_error(email.error());
  auto session = session_store(*call.state);
  if (!session) return answer_error(session.error());
  return answer_void(saved((*session)->forget_saved_account(*email)));
}

CommandAnswer command_sign_out(const CommandCall& call) {
  // A meeting that records stops with its account: its audio is kept for that account's
  // next sign-in, never recorded on (or sent) under whoever signs in next.
  if (call.state->meeting) meeting::set_meeting_aside(meeting_env(call.state), "signed out");
  return answer_void(sign_out(*call.state));
}

asio::awaitable<CommandAnswer> command_refresh_session(const CommandCall& call) {
  // Never fails: without the lifecycle there is no session to keep.
  bool live = false;
  if (call.state->auth) live = co_await call.state->auth->refresh_session(*call.state->settings);
  co_return answer_value(live);
}

asio::awaitable<CommandAnswer> command_signup_locale(const CommandCall& call) {
  auto auth = auth_session(*call.state);
  if (!auth) co_return answer_error(auth.error());
  auto locale = co_await (*auth)->signup_locale();
  co_return answer_result(locale, [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  });
}

CommandAnswer command_debug_keychain(const CommandCall& call) {
  nlohmann::ordered_json value;
  if (!call.state->session) {
    value["sorv_session"] = {{"status", "missing"}};
    value["sorv_session_refresh"] = {{"status", "missing"}};
    return answer_value(value);
  }
  KeyStore keys(call.state->platform.credentials, *call.state->session);
  value[provider_name(Provider::Session)] = {{"status", token_status(keys, Provider::Session)}};
  value[provider_name(Provider::SessionRefresh)] = {
      {"status", token_status(keys, Provider::SessionRefresh)}};
  return answer_value(value);
}

asio::awaitable<CommandAnswer> command_set_password(const CommandCall& call) {
  auto password = call.args().required<std::string>("password");
  if (!password) co_return answer_error(password.error());
  auto auth = auth_session(*call.state);
  if (!auth) co_return answer_error(auth.error());
  co_return answer_void(co_await (*auth)->set_password(std::move(*password)));
}

asio::awaitable<CommandAnswer> command_hydrate_identity(const CommandCall& call) {
  co_return answer_result(co_await hydrate_identity(call.state), settings_to_value);
}

}  // namespace sorv_lib::commands
