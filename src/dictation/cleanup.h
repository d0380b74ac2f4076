// Own-key cleanup of a transcript by a language model: Groq first, then OpenAI, then
// Anthropic, each with the user's key and the same instructions (a fixed base text, a MODE
// section chosen by `mode` and a TONE section chosen by `style`). A failed provider hands
// over to the next; only the last one's failure leaves cleanup_text, and without a usable
// provider the transcript comes back as it was. A new HTTP client per attempt; nothing kept.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/keys.h"
#include "dictation/providers.h"
#include "ground/error.h"
#include "ground/runtime.h"
#include "net/http.h"
#include "settings/settings.h"

namespace sorv_lib {

// The instructions for the model: base text, MODE section, TONE section. Both sections are
// always there, whatever intent_enabled and tone_enabled say.
std::string cleanup_prompt(Style style, Mode mode);

// The cleaned text. An empty or blank transcript comes back unchanged without a request.
asio::awaitable<Result<std::string>> cleanup_text(Runtime& runtime, KeyStore& keys,
                                                  ProviderHosts hosts, std::string transcript,
                                                  Style style, Mode mode);

// The take's use of it: the cleaned text, or the transcript itself when the cleanup failed
// (logged as "cleanup failed, falling back to raw: ...").
asio::awaitable<std::string> cleanup_or_raw(Runtime& runtime, KeyStore& keys, ProviderHosts hosts,
                                            std::string transcript, Style style, Mode mode);

// A 2xx answer body as JSON, or "AI provider returned HTTP {status}" / "AI provider returned
// an invalid response".
std::expected<nlohmann::json, std::string> check_ai_status(long status, std::string_view body);

struct AnthropicContent {
  std::string type;
  std::string text;  // empty when absent
};
struct AnthropicResponse {
  std::vector<AnthropicContent> content;
};
// The messages answer; the same error texts, the second also when `content` is missing.
std::expected<AnthropicResponse, std::string> parse_ai_response(long status, std::string_view body);

// Sets the "x-api-key" header. A key that cannot be a header value makes the send fail.
HttpRequest& anthropic_headers(HttpRequest& request, const std::string& key);

}  // namespace sorv_lib
