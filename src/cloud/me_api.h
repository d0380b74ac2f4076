// The account record and the e-mail verification resend. `get_me` reads the backend's record
// of the signed-in account and watches for a session the backend no longer accepts: one forced
// refresh and retry, and after three refusals in a row of a token that should be valid it
// tells the pages ("sorv:auth-expired" with "me_rejected"). `verify_resend` asks the backend
// to mail the verification link again. Both are coroutines on the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud.h"
#include "ground/error.h"

namespace sorv_lib::cloud {

struct MeLifetime {
  std::uint64_t words = 0;
  std::uint64_t audio_seconds = 0;
  std::uint64_t dictations = 0;
  std::vector<std::string> active_dates;
  std::optional<std::string> first_at;
  bool operator==(const MeLifetime&) const = default;
};

struct MeVerify {
  std::string state;
  std::optional<std::uint64_t> grace_words_left;
  bool link_sent = false;
  bool operator==(const MeVerify&) const = default;
};

struct Me {
  std::string user_id;
  std::string email;
  bool is_owner = false;
  std::optional<MeLifetime> lifetime;
  std::optional<MeVerify> verify;
  bool operator==(const Me&) const = default;
};

struct VerifyResend {
  bool sent = false;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> retry_after_seconds;
  bool operator==(const VerifyResend&) const = default;
};

// The backend's answers; the error is the reader's message.
std::expected<Me, std::string> parse_me(std::string_view body);
std::expected<VerifyResend, std::string> parse_verify_resend(std::string_view body);

// As the pages receive them, keys in declaration order.
nlohmann::ordered_json to_json(const Me& me);
nlohmann::ordered_json to_json(const VerifyResend& resend);

asio::awaitable<Result<Me>> get_me(std::shared_ptr<Cloud> cloud);
asio::awaitable<Result<VerifyResend>> verify_resend(std::shared_ptr<Cloud> cloud);

}  // namespace sorv_lib::cloud
