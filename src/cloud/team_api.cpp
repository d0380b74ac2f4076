/*
 * Runs the team view's backend calls. Each public function fills a TeamCall with its method, path,
 * optional JSON body, decoder and whether a 404 means "no team", then hands it to run_team_call.
 * That coroutine gets the token and checks the page's address against the backend the settings
 * name, sends one request, checks the status and decodes the body. The decoders read fields
 * through json_reader and rebuild objects with their keys in a fixed order, so the pages always
 * see the same layout. No state is shared between calls.
 */
#include "cloud/team_api.h"

#include <optional>

#include <fmt/format.h>

#include "cloud/backend.h"
#include "ground/json_reader.h"
#include "ground/json_text.h"
#include "ground/text.h"
#include "net/percent.h"
#include "net/url_rules.h"

namespace sorv_lib::cloud {

namespace {

using namespace std::chrono_literals;
using Decoded = std::expected<nlohmann::ordered_json, std::string>;

// Each SORV_JSON_READ returns the reader's error at once, so one missing or mistyped field among
// id, owner_user_id and name fails the whole team.
Decoded decode_team(const json_reader::Json& value) {
  SORV_JSON_READ(obj, json_reader::object(value, "Team"));
  SORV_JSON_READ(id, json_reader::required_string(*obj, "id"));
  SORV_JSON_READ(owner, json_reader::required_string(*obj, "owner_user_id"));
  SORV_JSON_READ(name, json_reader::required_string(*obj, "name"));
  nlohmann::ordered_json out{{"id", id}, {"owner_user_id", owner}, {"name", name}};
  // The team view counts the seats with it; a backend that sends none leaves it out.
  SORV_JSON_READ(seats, json_reader::nullable_i64(*obj, "max_seats"));
  if (seats) out["max_seats"] = *seats;
  return out;
}

Decoded decode_member(const json_reader::Json& value) {
  SORV_JSON_READ(obj, json_reader::object(value, "TeamMember"));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // All four fields are required strings; one bad field fails this member and, through
  // decode_list, the whole list.
  for (const char* key : {"user_id", "email", "role", "joined_at"}) {
    SORV_JSON_READ(text, json_reader::required_string(*obj, key));
    out[key] = text;
  }
  return out;
}

// id and expires_at must be integers; an invitation whose id arrives as text fails to decode.
Decoded decode_invitation(const json_reader::Json& value) {
  SORV_JSON_READ(obj, json_reader::object(value, "PendingInvitation"));
  SORV_JSON_READ(id, json_reader::required_i64(*obj, "id"));
  SORV_JSON_READ(email, json_reader::required_string(*obj, "email"));
  SORV_JSON_READ(expires, json_reader::required_i64(*obj, "expires_at"));
  SORV_JSON_READ(url, json_reader::required_string(*obj, "invite_url"));
  return nlohmann::ordered_json{
      {"id", id}, {"email", email}, {"expires_at", expires}, {"invite_url", url}};
}

// {"KEY": [record, ...]}: the inner list, in the backend's order, whole or not at all.
Decoded decode_list(std::string_view body, const char* record, const char* key,
                    Decoded (*decode_one)(const json_reader::Json&)) {
  // Parse, then the root object, then the array under `key`; every item goes through `decode_one`,
  // and the first bad item discards everything decoded so far.
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, record));
  SORV_JSON_READ(list, json_reader::required_array(*obj, key));
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : *list) {
    SORV_JSON_READ(one, decode_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

// What every team call does before its request: the token, then the backend address.
struct TeamTarget {
  std::string base;
  std::string token;
};

// The token is fetched first, so a signed-out user sees the not-signed-in text even when the
// address is also wrong.
asio::awaitable<Result<TeamTarget>> team_target(const Cloud& cloud, std::string proxy_url) {
  auto token = co_await cloud.fresh_token();
  if (!token) co_return fail(AppError::other(kTeamNotSignedIn));
  // The token may go only where the settings send every other backend call.
  const Settings settings = settings_snapshot(*cloud.services().settings);
  const std::string base(trim_trailing_slashes(proxy_url));
  const std::optional<std::string> backend = backend_url(settings);
  if (!backend || base != *backend) {
    co_return fail(AppError::other(kTeamOtherBackend));
  }
  // A relay check on the address itself; its error is passed on unchanged.
  if (auto allowed = check_relay_url(base); !allowed) co_return fail(allowed.error());
  co_return TeamTarget{base, std::move(*token)};
}

// The defaults describe a GET with no body whose answer is null.
struct TeamCall {
  std::string method = "GET";
  std::string path;
  std::optional<nlohmann::ordered_json> body;
  bool absent_team_is_null = false;               // team_get_info: 404 answers null
  Decoded (*decode)(std::string_view) = nullptr;  // none: the answer is null
};

// `cloud` is held by value as a shared_ptr, so the Cloud stays alive across every co_await in this
// coroutine.
TeamAnswer run_team_call(std::shared_ptr<Cloud> cloud, std::string proxy_url, TeamCall call) {
  auto target = co_await team_target(*cloud, std::move(proxy_url));
  if (!target) co_return fail(target.error());
  BackendRequest request;
  request.method = call.method;
  request.url = target->base + call.path;
  request.token = std::move(target->token);
  // The body is serialized only when set; GETs and the bodiless POST and DELETE calls send none.
  if (call.body) request.json_body = json_text(*call.body);
  request.timeout = 15s;
  auto answer = co_await call_backend_async(*cloud->services().runtime, std::move(request));
  if (!answer) co_return fail(answer.error());
  // The 404 test comes before the status check: team_get_info answers null, while for every other
  // call a 404 becomes an error such as "404 Not Found: ...".
  if (call.absent_team_is_null && answer->status == 404) co_return nullptr;
  if (auto checked = check_team_response(*cloud, answer->status, answer->text); !checked) {
    co_return fail(checked.error());
  }
  // Calls without a decoder answer null on any 2xx and ignore the body.
  if (!call.decode) co_return nullptr;
  auto decoded = call.decode(answer->text);
  // A body that does not match the expected shape fails with "parse: " followed by the reader's
  // message.
  if (!decoded) co_return fail(AppError::other(fmt::format("parse: {}", decoded.error())));
  co_return std::move(*decoded);
}

}  // namespace

Result<void> check_team_response(const Cloud& cloud, long status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401) {
    cloud.telemetry("auth.expired_team", nlohmann::ordered_json::object());
    return fail(AppError::other(kTeamSessionExpired));
  }
  std::string message(body);
  // Parsing without exceptions: a body that is not JSON yields a non-object, so the whole body
  // becomes the message. Example: 403 with {"error":"not owner"} gives "{status text}: not owner";
  // {"error":3} gives the full body.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_string()) message = error->get<std::string>();
  }
  return fail(AppError::other(fmt::format("{}: {}", status_text(status), message)));
}

Decoded decode_team_info(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "TeamInfo"));
  // `team` must be present and pass decode_team; seats_remaining, like max_seats, appears only
  // when the backend sends a number.
  SORV_JSON_READ(team_value, json_reader::required_member(*obj, "team"));
  SORV_JSON_READ(team, decode_team(*team_value));
  SORV_JSON_READ(role, json_reader::required_string(*obj, "role"));
  SORV_JSON_READ(count, json_reader::required_i64(*obj, "member_count"));
  nlohmann::ordered_json out{{"team", std::move(team)}, {"role", role}, {"member_count", count}};
  SORV_JSON_READ(left, json_reader::nullable_i64(*obj, "seats_remaining"));
  if (left) out["seats_remaining"] = *left;
  return out;
}

Decoded decode_team_members(std::string_view body) {
  return decode_list(body, "R", "members", decode_member);
}

Decoded decode_team_invitations(std::string_view body) {
  return decode_list(body, "R", "invitations", decode_invitation);
}

Decoded decode_invite_result(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "InviteResult"));
  SORV_JSON_READ(url, json_reader::required_string(*obj, "invite_url"));
  SORV_JSON_READ(expires, json_reader::required_i64(*obj, "expires_at"));
  // A missing `reused` reads as false.
  SORV_JSON_READ(reused, json_reader::defaulted_bool(*obj, "reused", false));
  return nlohmann::ordered_json{{"invite_url", url}, {"expires_at", expires}, {"reused", reused}};
}

TeamAnswer team_get_info(std::shared_ptr<Cloud> cloud, std::string proxy_url) {
  TeamCall call;
  call.path = "/team";
  call.absent_team_is_null = true;
  call.decode = decode_team_info;
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_list_members(std::shared_ptr<Cloud> cloud, std::string proxy_url) {
  TeamCall call;
  call.path = "/team/members";
  call.decode = decode_team_members;
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_list_invitations(std::shared_ptr<Cloud> cloud, std::string proxy_url) {
  TeamCall call;
  call.path = "/team/invitations";
  call.decode = decode_team_invitations;
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_invite(std::shared_ptr<Cloud> cloud, std::string proxy_url, std::string email) {
  TeamCall call;
  call.method = "POST";
  call.path = "/team/invite";
  call.body = nlohmann::ordered_json{{"email", std::move(email)}};
  call.decode = decode_invite_result;
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_revoke_invitation(std::shared_ptr<Cloud> cloud, std::string proxy_url,
                                  std::int64_t invitation_id) {
  TeamCall call;
  call.method = "DELETE";
  // The integer id is written in decimal, so it needs no percent-encoding, unlike the member id
  // below.
  call.path = fmt::format("/team/invitations/{}", invitation_id);
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_remove_member(std::shared_ptr<Cloud> cloud, std::string proxy_url,
                              std::string user_id) {
  TeamCall call;
  call.method = "DELETE";
  // The user id is percent-encoded before it becomes the last path segment.
  call.path = "/team/members/" + percent_encode(user_id);
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_accept_invite(std::shared_ptr<Cloud> cloud, std::string proxy_url,
                              std::string token) {
  TeamCall call;
  call.method = "POST";
  call.path = "/team/accept";
  call.body = nlohmann::ordered_json{{"token", std::move(token)}};
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

TeamAnswer team_leave(std::shared_ptr<Cloud> cloud, std::string proxy_url) {
  TeamCall call;
  call.method = "POST";
  call.path = "/team/leave";
  return run_team_call(std::move(cloud), std::move(proxy_url), std::move(call));
}

}  // namespace sorv_lib::cloud
