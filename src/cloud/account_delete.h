// Account deletion: asks the backend to delete the signed-in account and, once it has, wipes
// the account's traces here (the stored session, the account's notes, the active account key).
// A refusal answers a bare code word that the pages translate. A coroutine on the runtime.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/cloud.h"
#include "ground/error.h"

namespace sorv_lib::cloud {

// The code word of a refusal body: "deleteRefusedTeam" for the code "team_owner",
// "deleteRefusedApple" for "apple_revocation_failed" and "apple_revocation_unavailable",
// "deleteFailed" for anything else (another code, none, a body that is not such JSON).
const char* delete_refusal_code(std::string_view body);

asio::awaitable<Result<void>> delete_account(std::shared_ptr<Cloud> cloud);

}  // namespace sorv_lib::cloud
