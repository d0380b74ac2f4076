/*
 * Asks the backend to delete the signed-in account with a confirmed POST to /me/delete, turns a
 * refusal body into a code word for the pages, and after a successful answer clears the stored
 * session, then the account's notes and note tombstones, then the store's active user key.
 */
#include "cloud/account_delete.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "cloud/backend.h"
#include "cloud/notes_api.h"
#include "ground/json_text.h"
#include "store/queries.h"

namespace sorv_lib::cloud {

using namespace std::chrono_literals;

// The parse throws nothing (the false argument), so a body that is not JSON gives a value that is
// not an object and ends at "deleteFailed"; {"code":"team_owner"} gives "deleteRefusedTeam".
const char* delete_refusal_code(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto code = doc.find("code");
    if (code != doc.end() && code->is_string()) {
      const auto& text = code->get_ref<const std::string&>();
      if (text == "team_owner") return "deleteRefusedTeam";
      if (text == "apple_revocation_failed" || text == "apple_revocation_unavailable") {
        return "deleteRefusedApple";
      }
    }
  }
  return "deleteFailed";
}

asio::awaitable<Result<void>> delete_account(std::shared_ptr<Cloud> cloud) {
  auto target = co_await cloud->signed_in_backend();
  if (!target) co_return fail(target.error());
  const auto& [base, token] = *target;

  const BackendRequest request{
      .method = "POST",
      .url = base + "/me/delete",
      .token = token,
      .json_body = json_text(nlohmann::ordered_json{{"confirm", "DELETE"}}),
      .timeout = 30s};
  auto answer = co_await call_backend_async(*cloud->services().runtime, request);
  if (!answer) co_return fail(answer.error());
  // Any status outside 200–299 is a refusal; only the body picks the code word, and the status
  // itself is not kept.
  if (!answer->success()) co_return fail(AppError::other(delete_refusal_code(answer->text)));

  // The account is gone on the backend: its traces here go too, the session first.
  if (cloud->services().session) {
    // A session that cannot be cleared ends the call with that error before the store is touched,
    // so the notes and the user key stay.
    if (auto cleared = cloud->services().session->clear(); !cleared) {
      co_return fail(cleared.error());
    }
  }
  if (auto store = cloud->services().store) {
    if (auto deleted = delete_user_notes(*store); !deleted) {
      // A failed notes delete is only logged: the backend account is already gone, so the call
      // still succeeds.
      spdlog::warn("account deleted, but its notes stay: {}", fmt_app_error(deleted.error()));
    }
    (void)forget_note_tombstones(*store);
    store->set_user_key(std::nullopt);
  }
  co_return Result<void>{};
}

}  // namespace sorv_lib::cloud
