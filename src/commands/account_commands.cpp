// The account commands: the account record, the verification resend, account deletion, the
// note sync and the formatting lab. All are spawned coroutines; the bodies live in cloud/.
#include "cloud/account_delete.h"
#include "cloud/lab_api.h"
#include "cloud/me_api.h"
#include "cloud/notes_api.h"
#include "commands/bodies.h"

namespace sorv_lib::commands {

namespace {

// Lets a record's `to_json` overload be passed as a plain callable; the explicit type argument
// picks the overload.
template <typename T>
nlohmann::ordered_json as_json(const T& value) {
  return cloud::to_json(value);
}

// Converts each result in order; an empty vector becomes [].
nlohmann::ordered_json results_json(const std::vector<cloud::NoteSyncResult>& results) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& result : results) array.push_back(cloud::to_json(result));
  return array;
}

}  // namespace

// Every command resolves the account features first; a failure answers that error and never
// reaches cloud/.
asio::awaitable<CommandAnswer> command_get_me(const CommandCall& call) {
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  // `answer_result` is given the converter that turns a successful value into JSON.
  co_return answer_result(co_await cloud::get_me(*features), as_json<cloud::Me>);
}

asio::awaitable<CommandAnswer> command_verify_resend(const CommandCall& call) {
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  co_return answer_result(co_await cloud::verify_resend(*features), as_json<cloud::VerifyResend>);
}

asio::awaitable<CommandAnswer> command_delete_account(const CommandCall& call) {
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  co_return answer_void(co_await cloud::delete_account(*features));
}

asio::awaitable<CommandAnswer> command_notes_sync(const CommandCall& call) {
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  co_return answer_result(co_await cloud::notes_sync(*features), as_json<cloud::NoteSyncResult>);
}

asio::awaitable<CommandAnswer> command_notes_sync_all(const CommandCall& call) {
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  // The answer is a vector of results, so it uses `results_json` instead of `as_json`.
  co_return answer_result(co_await cloud::notes_sync_all(*features), results_json);
}

asio::awaitable<CommandAnswer> command_notes_delete(const CommandCall& call) {
  // The slot is read before the features, so a missing or mistyped slot is answered without
  // touching the account.
  auto slot = call.args().required<std::string>("slot");
  if (!slot) co_return answer_error(slot.error());
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  co_return answer_void(co_await cloud::notes_delete(*features, std::move(*slot)));
}

// Arguments are checked in the order text, fmtMode, chatCasual, then the features; the first
// failure is the answer.
asio::awaitable<CommandAnswer> command_format_text(const CommandCall& call) {
  auto args = call.args();
  auto text = args.required<std::string>("text");
  if (!text) co_return answer_error(text.error());
  auto fmt_mode = args.required<std::string>("fmtMode");
  if (!fmt_mode) co_return answer_error(fmt_mode.error());
  auto chat_casual = args.required<bool>("chatCasual");
  if (!chat_casual) co_return answer_error(chat_casual.error());
  auto features = account_features(call);
  if (!features) co_return answer_error(features.error());
  co_return answer_result(
      co_await cloud::format_text(*features, std::move(*text), std::move(*fmt_mode), *chat_casual),
      as_json<cloud::FormatLabResult>);
}

}  // namespace sorv_lib::commands
