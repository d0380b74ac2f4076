// The team calls of the team view: the team's information, its members and pending
// invitations, inviting, revoking, removing, accepting an invitation and leaving. Each makes
// exactly one backend request. The page passes the backend address as `proxyUrl`; the calls
// go only to the backend the settings name (the access token goes with them), so an address
// that differs is refused before anything is sent. Coroutines on the runtime; nothing local
// changes on any path.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud.h"
#include "ground/error.h"

namespace sorv_lib::cloud {

inline constexpr const char* kTeamNotSignedIn =
    "not signed in — add Sorvanel session token in Account tab";
inline constexpr const char* kTeamSessionExpired = "session expired — sign in again in Account tab";
inline constexpr const char* kTeamOtherBackend = "team calls go only to the configured backend";

// The status check of every team answer: success for 2xx; for 401 the telemetry event
// "auth.expired_team" and the session-expired text; otherwise "{status}: {message}", the
// message being the answer's string member `error`, else the whole body.
Result<void> check_team_response(const Cloud& cloud, long status, std::string_view body);

// The answers as the pages receive them, keys in declaration order; the error is the reader's
// message.
std::expected<nlohmann::ordered_json, std::string> decode_team_info(std::string_view body);
std::expected<nlohmann::ordered_json, std::string> decode_team_members(std::string_view body);
std::expected<nlohmann::ordered_json, std::string> decode_team_invitations(std::string_view body);
std::expected<nlohmann::ordered_json, std::string> decode_invite_result(std::string_view body);

using TeamAnswer = asio::awaitable<Result<nlohmann::ordered_json>>;

// `TeamInfo`, or null when the account has no team (404).
TeamAnswer team_get_info(std::shared_ptr<Cloud> cloud, std::string proxy_url);
TeamAnswer team_list_members(std::shared_ptr<Cloud> cloud, std::string proxy_url);
TeamAnswer team_list_invitations(std::shared_ptr<Cloud> cloud, std::string proxy_url);
TeamAnswer team_invite(std::shared_ptr<Cloud> cloud, std::string proxy_url, std::string email);
// These four answer null.
TeamAnswer team_revoke_invitation(std::shared_ptr<Cloud> cloud, std::string proxy_url,
                                  std::int64_t invitation_id);
TeamAnswer team_remove_member(std::shared_ptr<Cloud> cloud, std::string proxy_url,
                              std::string user_id);
TeamAnswer team_accept_invite(std::shared_ptr<Cloud> cloud, std::string proxy_url,
                              std::string token);
TeamAnswer team_leave(std::shared_ptr<Cloud> cloud, std::string proxy_url);

}  // namespace sorv_lib::cloud
