/*
 * Holds the account features' shared services and the process-wide sign-in bookkeeping.
 * Construction checks the required services, and the backend helpers chain a fresh token, the
 * settings' backend address and an account check. Each sign-in attempt's thread is kept in a list;
 * the generation counter wakes its attempts, and the destructor joins their threads.
 */
#include "cloud/cloud.h"

#include <stdexcept>

#include "cloud/backend.h"
#include "cloud/signin.h"

namespace sorv_lib::cloud {

namespace {
CloudServices checked(CloudServices services) {
  // A missing runtime, settings holder or clock throws here, so the other members use them without
  // checking.
  if (!services.runtime || !services.settings || !services.clock) {
    throw std::invalid_argument("Cloud needs a runtime, the settings and a clock");
  }
  return services;
}
}  // namespace

Cloud::Cloud(CloudServices services) : services_(checked(std::move(services))) {}

Cloud::~Cloud() {
  // Advancing first wakes every waiting attempt, so the joins below do not wait on attempts whose
  // waits have no time limit.
  advance_signin_generation();
  reap_signin_threads(true);
}

std::string Cloud::ui_language() const {
  return services_.ui_language ? services_.ui_language() : "en";
}

void Cloud::telemetry(const std::string& name, nlohmann::ordered_json properties) const {
  if (services_.telemetry) {
    services_.telemetry(name, std::move(properties));
  } else {
    // Without a sink of its own, the process-wide capture is used and its outcome is ignored.
    telemetry_capture(name, std::move(properties), [](bool) {});
  }
}

void Cloud::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  if (services_.app) services_.app->emit_all(event, payload);
}

asio::awaitable<Result<std::string>> Cloud::fresh_token() const {
  if (!services_.auth) co_return fail(AppError::other("not signed in"));
  co_return co_await services_.auth->fresh_access_token();
}

asio::awaitable<Result<SignedInBackend>> Cloud::signed_in_backend() const {
  auto token = co_await fresh_token();
  // Every token error is reported as "not signed in", and the original error is not passed on.
  if (!token) co_return fail(AppError::other("not signed in"));
  auto base = backend_base(settings_snapshot(*services_.settings));
  if (!base) co_return fail(base.error());
  co_return SignedInBackend{std::move(*base), std::move(*token)};
}

asio::awaitable<Result<SignedInBackend>> Cloud::backend_for(std::string key) const {
  auto target = co_await signed_in_backend();
  if (!target) co_return fail(target.error());
  // The token names its account; one without a claim is the session's.
  auto claim = token_email_claim(target->token);
  // A claim that maps to another key, or a store and session that no longer agree on `key`, give
  // "not signed in"; a token without a claim rests on the session check alone.
  if ((claim && user_key_from_email(*claim) != key) || !still_signed_in_as(key)) {
    co_return fail(AppError::other("not signed in"));
  }
  co_return std::move(*target);
}

bool Cloud::still_signed_in_as(const std::string& key) const {
  return session_user_key() == key;
}

std::optional<std::string> Cloud::session_user_key() const {
  if (!services_.store || !services_.session) return std::nullopt;
  auto key = services_.store->read_user_key();
  auto email = services_.session->account_email();
  if (!key || !email) return std::nullopt;
  auto session_key = user_key_from_email(*email);
  // A store key that differs from the key derived from the session's email, as after signing in as
  // another account, yields none.
  if (!session_key || *session_key != *key) return std::nullopt;
  return key;
}

std::uint64_t Cloud::advance_signin_generation() {
  // fetch_add returns the old value, so from 4 this returns 5, the value now current.
  const std::uint64_t now = signin_generation_.fetch_add(1) + 1;
  std::lock_guard lock(attempts_mutex_);
  for (auto& running : attempts_) running.attempt->wake();
  return now;
}

void Cloud::adopt_signin_thread(std::shared_ptr<SigninAttempt> attempt, std::thread thread,
                                std::uint64_t generation) {
  // Finished threads are joined first, so the list does not grow with every attempt.
  reap_signin_threads(false);
  std::lock_guard lock(attempts_mutex_);
  // A newer attempt (or a cancel) that came before this one was kept did not wake it.
  if (signin_generation_.load() != generation) attempt->wake();
  attempts_.push_back({std::move(attempt), std::move(thread)});
}

void Cloud::reap_signin_threads(bool all) {
  std::vector<Running> done;
  {
    std::lock_guard lock(attempts_mutex_);
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      // Threads are moved out under the lock and joined after it, so a join never blocks an
      // advance or an adopt.
      if (all || it->attempt->finished()) {
        done.push_back(std::move(*it));
        it = attempts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& running : done) {
    if (running.thread.joinable()) running.thread.join();
  }
}

}  // namespace sorv_lib::cloud
