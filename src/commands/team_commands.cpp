// The team commands of the team view: each decodes its arguments in order (`proxyUrl` first)
// and runs one team call of cloud/team_api.h. All are spawned coroutines.
#include "cloud/team_api.h"
#include "commands/bodies.h"

namespace sorv_lib::commands {

namespace {

// Passes the team call's JSON through unchanged, as the encoder `answer_result` needs, so the team
// view gets the body exactly as the team call produced it.
nlohmann::ordered_json same(const nlohmann::ordered_json& value) {
  return value;
}

// A team command that takes `proxyUrl` alone.
template <typename Call>
asio::awaitable<CommandAnswer> run_team(const CommandCall& call, Call&& team_call) {
  // Arguments are decoded before `account_features` is consulted, so a missing or ill-typed
  // `proxyUrl` is answered ahead of any account failure.
  auto proxy_url = call.args().required<std::string>("proxyUrl");
  if (!proxy_url) co_return answer_error(proxy_url.error());
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  // The proxy URL is moved into the team call; the awaited result goes out as an error or as the
  // call's JSON.
  co_return answer_result(co_await team_call(*features, std::move(*proxy_url)), same);
}

// A team command that takes `proxyUrl` and one more argument, `key`.
template <typename Extra, typename Call>
asio::awaitable<CommandAnswer> run_team_with(const CommandCall& call, const char* key,
                                             Call&& team_call) {
  // One `args` object serves both lookups; `proxyUrl` is decoded first, so its error is reported
  // before the extra argument's.
  auto args = call.args();
  auto proxy_url = args.required<std::string>("proxyUrl");
  if (!proxy_url) co_return answer_error(proxy_url.error());
  // `Extra` picks how `key` is decoded: a string for `email`, `userId` and `tokenStr`, a 64-bit
  // integer for `invitationId`.
  auto extra = args.required<Extra>(key);
  if (!extra) co_return answer_error(extra.error());
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  co_return answer_result(co_await team_call(*features, std::move(*proxy_url), std::move(*extra)),
                          same);
}

}  // namespace

// Each command only picks a runner by argument count and hands it the team call; the runners do
// all decoding and answering.
asio::awaitable<CommandAnswer> command_team_get_info(const CommandCall& call) {
  co_return co_await run_team(call, cloud::team_get_info);
}
asio::awaitable<CommandAnswer> command_team_list_members(const CommandCall& call) {
  co_return co_await run_team(call, cloud::team_list_members);
}
asio::awaitable<CommandAnswer> command_team_list_invitations(const CommandCall& call) {
  co_return co_await run_team(call, cloud::team_list_invitations);
}
asio::awaitable<CommandAnswer> command_team_invite(const CommandCall& call) {
  co_return co_await run_team_with<std::string>(call, "email", cloud::team_invite);
}
asio::awaitable<CommandAnswer> command_team_revoke_invitation(const CommandCall& call) {
  co_return co_await run_team_with<std::int64_t>(call, "invitationId",
                                                 cloud::team_revoke_invitation);
}
asio::awaitable<CommandAnswer> command_team_remove_member(const CommandCall& call) {
  co_return co_await run_team_with<std::string>(call, "userId", cloud::team_remove_member);
}
asio::awaitable<CommandAnswer> command_team_accept_invite(const CommandCall& call) {
  co_return co_await run_team_with<std::string>(call, "tokenStr", cloud::team_accept_invite);
}
asio::awaitable<CommandAnswer> command_team_leave(const CommandCall& call) {
  co_return co_await run_team(call, cloud::team_leave);
}

}  // namespace sorv_lib::commands
