/*
 * Parses the backend's account and resend replies into their structs and writes them back as JSON
 * whose keys are always present, with null standing in for empty optionals. `get_me` fetches
 * through `fetch_me`, which also feeds the reply's Date header to the clock-skew check. On a 401
 * it may refresh the session and retry once. A 401 that remains increments the Cloud's
 * `me_rejected_streak`, and any other answer resets it. `verify_resend` treats a 429 as an unsent
 * result rather than an error.
 */
#include "cloud/me_api.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cloud/backend.h"
#include "dictation/relay.h"
#include "ground/json_reader.h"

namespace sorv_lib::cloud {

namespace {

using namespace std::chrono_literals;

// The three counters are required. "active_dates" may be absent, giving an empty list, but when
// present every entry must be a string. The first non-string entry fails the whole parse.
std::expected<MeLifetime, std::string> parse_lifetime(const json_reader::Json& value) {
  SORV_JSON_READ(obj, json_reader::object(value, "MeLifetime"));
  MeLifetime out;
  SORV_JSON_READ(words, json_reader::required_u64(*obj, "words"));
  SORV_JSON_READ(audio, json_reader::required_u64(*obj, "audio_seconds"));
  SORV_JSON_READ(dictations, json_reader::required_u64(*obj, "dictations"));
  out.words = words;
  out.audio_seconds = audio;
  out.dictations = dictations;
  if (obj->contains("active_dates")) {
    SORV_JSON_READ(dates, json_reader::required_array(*obj, "active_dates"));
    for (const auto& d : *dates) {
      if (!d.is_string()) {
        return std::unexpected(json_reader::invalid_type(d, "a string"));
      }
      out.active_dates.push_back(d.get<std::string>());
    }
  }
  SORV_JSON_READ(first_at, json_reader::nullable_string(*obj, "first_at"));
  out.first_at = first_at;
  return out;
}

// A missing "link_sent" reads as false, and "grace_words_left" may be null.
std::expected<MeVerify, std::string> parse_verify(const json_reader::Json& value) {
  SORV_JSON_READ(obj, json_reader::object(value, "MeVerify"));
  MeVerify out;
  SORV_JSON_READ(state, json_reader::required_string(*obj, "state"));
  SORV_JSON_READ(grace, json_reader::nullable_u64(*obj, "grace_words_left"));
  SORV_JSON_READ(link_sent, json_reader::defaulted_bool(*obj, "link_sent", false));
  out.state = state;
  out.grace_words_left = grace;
  out.link_sent = link_sent;
  return out;
}

}  // namespace

// "is_owner" defaults to false. "lifetime" and "verify" are parsed only when `nullable_member`
// returns a member, and a failure inside either of them fails the whole Me.
std::expected<Me, std::string> parse_me(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "Me"));
  Me me;
  SORV_JSON_READ(user_id, json_reader::required_string(*obj, "user_id"));
  SORV_JSON_READ(email, json_reader::required_string(*obj, "email"));
  SORV_JSON_READ(is_owner, json_reader::defaulted_bool(*obj, "is_owner", false));
  me.user_id = user_id;
  me.email = email;
  me.is_owner = is_owner;
  if (const auto* lifetime = json_reader::nullable_member(*obj, "lifetime")) {
    SORV_JSON_READ(l, parse_lifetime(*lifetime));
    me.lifetime = l;
  }
  if (const auto* verify = json_reader::nullable_member(*obj, "verify")) {
    SORV_JSON_READ(v, parse_verify(*verify));
    me.verify = v;
  }
  return me;
}

std::expected<VerifyResend, std::string> parse_verify_resend(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "VerifyResend"));
  VerifyResend out;
  SORV_JSON_READ(sent, json_reader::required_bool(*obj, "sent"));
  SORV_JSON_READ(reason, json_reader::nullable_string(*obj, "reason"));
  SORV_JSON_READ(retry, json_reader::nullable_u64(*obj, "retry_after_seconds"));
  out.sent = sent;
  out.reason = reason;
  out.retry_after_seconds = retry;
  return out;
}

// "lifetime" and "verify" are always written, as null when absent, so readers get a fixed shape.
nlohmann::ordered_json to_json(const Me& me) {
  nlohmann::ordered_json out;
  out["user_id"] = me.user_id;
  out["email"] = me.email;
  out["is_owner"] = me.is_owner;
  if (me.lifetime) {
    nlohmann::ordered_json l;
    l["words"] = me.lifetime->words;
    l["audio_seconds"] = me.lifetime->audio_seconds;
    l["dictations"] = me.lifetime->dictations;
    l["active_dates"] = me.lifetime->active_dates;
    l["first_at"] = me.lifetime->first_at ? nlohmann::ordered_json(*me.lifetime->first_at)
                                          : nlohmann::ordered_json(nullptr);
    out["lifetime"] = std::move(l);
  } else {
    out["lifetime"] = nullptr;
  }
  if (me.verify) {
    nlohmann::ordered_json v;
    v["state"] = me.verify->state;
    v["grace_words_left"] = me.verify->grace_words_left
                                ? nlohmann::ordered_json(*me.verify->grace_words_left)
                                : nlohmann::ordered_json(nullptr);
    v["link_sent"] = me.verify->link_sent;
    out["verify"] = std::move(v);
  } else {
    out["verify"] = nullptr;
  }
  return out;
}

// Both optionals are written as null when empty, so all three keys are always present.
nlohmann::ordered_json to_json(const VerifyResend& resend) {
  nlohmann::ordered_json out;
  out["sent"] = resend.sent;
  out["reason"] =
      resend.reason ? nlohmann::ordered_json(*resend.reason) : nlohmann::ordered_json(nullptr);
  out["retry_after_seconds"] = resend.retry_after_seconds
                                   ? nlohmann::ordered_json(*resend.retry_after_seconds)
                                   : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

// GET {base}/me with the token; the answer's Date header sets the server clock offset.
asio::awaitable<Result<BackendAnswer>> fetch_me(const std::shared_ptr<Cloud>& cloud,
                                                const std::string& base, const std::string& token) {
  const BackendRequest request{.url = base + "/me", .token = token, .timeout = 10s};
  auto answer = co_await call_backend_async(*cloud->services().runtime, request);
  // The skew check runs only for a completed call that carried a Date header. The callback
  // captures the shared_ptr by value, which keeps the Cloud alive while it reports telemetry.
  if (answer && answer->date) {
    check_clock_skew(answer->date, cloud->services().clock->now_wall(),
                     [cloud](const std::string& name, nlohmann::ordered_json properties) {
                       cloud->telemetry(name, std::move(properties));
                     });
  }
  co_return answer;
}

// Uses the auth service's clock when one exists, so expiry checks share its time base. Otherwise
// it falls back to `now_unix`.
std::int64_t now_unix_of(const Cloud& cloud) {
  if (cloud.services().auth) return cloud.services().auth->now_unix();
  return now_unix();
}

}  // namespace

asio::awaitable<Result<Me>> get_me(std::shared_ptr<Cloud> cloud) {
  auto target = co_await cloud->signed_in_backend();
  if (!target) co_return fail(target.error());
  const auto& [base, token] = *target;

  auto answer = co_await fetch_me(cloud, base, token);
  if (!answer) co_return fail(answer.error());

  // An expiry that cannot be read counts as possibly valid, so a 401 still triggers the refresh
  // attempt.
  const auto expiry = token_expiry(token);
  if (answer->status == 401 && (!expiry || *expiry - now_unix_of(*cloud) >= 121)) {
    // The token should still be valid: renew it once and ask again with the new one.
    if (cloud->services().auth) (void)co_await cloud->services().auth->refresh_session_tokens();
    // The second request is sent only when the session now holds a non-empty token that differs
    // from the rejected one. If fresh_token then fails, the first answer stands.
    std::optional<std::string> stored;
    if (cloud->services().session) stored = cloud->services().session->access_token();
    if (stored && !stored->empty() && *stored != token) {
      if (auto renewed = co_await cloud->fresh_token()) {
        auto second = co_await fetch_me(cloud, base, *renewed);
        if (!second) co_return fail(second.error());
        // The heal is reported only when the retried request got past the 401.
        if (second->status != 401)
          cloud->telemetry("heal.me_refreshed", nlohmann::ordered_json::object());
        answer = std::move(second);
      }
    }
  }

  if (answer->status == 401) {
    if (expiry && *expiry - now_unix_of(*cloud) <= 120) {
      cloud->telemetry("auth.me_unrenewed", nlohmann::ordered_json::object());
      co_return fail(AppError::other("session expired"));
    }
    // fetch_add returns the previous count, so adding one includes this rejection. On the third
    // consecutive rejection the counter is reset before the event is emitted.
    cloud->telemetry("auth.expired_me", {{"clock_offset_secs", server_clock_offset()}});
    const std::uint32_t streak = cloud->me_rejected_streak.fetch_add(1) + 1;
    if (streak >= 3) {
      spdlog::warn("/me rejected {}x after refresh — emitting sorv:auth-expired", streak);
      cloud->me_rejected_streak.store(0);
      cloud->emit("sorv:auth-expired", "me_rejected");
    }
    co_return fail(AppError::other("session expired"));
  }

  // Every answer other than 401 resets the streak, including failure statuses.
  cloud->me_rejected_streak.store(0);
  if (!answer->success()) {
    co_return fail(
        AppError::other(fmt::format("{}: {}", status_text(answer->status), answer->text)));
  }
  auto me = parse_me(answer->text);
  if (!me) {
    // The error carries the raw body as well as the reader's message.
    co_return fail(
        AppError::other(fmt::format("parse /me: {} (body: {})", me.error(), answer->text)));
  }
  co_return *me;
}

asio::awaitable<Result<VerifyResend>> verify_resend(std::shared_ptr<Cloud> cloud) {
  auto target = co_await cloud->signed_in_backend();
  if (!target) co_return fail(target.error());
  const auto& [base, token] = *target;

  const BackendRequest request{
      .method = "POST", .url = base + "/verify/resend", .token = token, .timeout = 10s};
  auto answer = co_await call_backend_async(*cloud->services().runtime, request);
  if (!answer) co_return fail(answer.error());
  // The throttled case returns with no retry time, even if the backend sent one.
  if (answer->status == 429) co_return VerifyResend{false, "throttled", std::nullopt};
  if (answer->success()) {
    auto resend = parse_verify_resend(answer->text);
    if (!resend) {
      co_return fail(AppError::other(
          fmt::format("parse /verify/resend: {} (body: {})", resend.error(), answer->text)));
    }
    co_return *resend;
  }
  // The log keeps the reply body, while the returned error holds only the status text.
  spdlog::warn("verify resend refused ({}): {}", status_text(answer->status), answer->text);
  co_return fail(AppError::other(fmt::format("verify_resend: {}", status_text(answer->status))));
}

}  // namespace sorv_lib::cloud
