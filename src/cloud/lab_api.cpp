/*
 * Builds the formatting request from the user's settings, posts it to the backend with a fresh
 * token, and parses the reply into a FormatLabResult. `to_json` turns that result back into JSON
 * for the caller. `format_text` runs the steps in a fixed order: token, settings snapshot and base
 * URL, request, status check, parse. Each failure returns early as an AppError.
 */
#include "cloud/lab_api.h"

#include <fmt/format.h>

#include "auth/session.h"
#include "cloud/backend.h"
#include "ground/json_reader.h"
#include "ground/json_text.h"

namespace sorv_lib::cloud {

using namespace std::chrono_literals;

nlohmann::ordered_json format_request_body(const Settings& settings, const std::string& text,
                                           const std::string& fmt_mode, bool chat_casual) {
  nlohmann::ordered_json body;
  body["text"] = text;
  body["style"] = settings.tone_enabled ? std::string(enum_text(settings.style)) : "none";
  body["mode"] = settings.intent_enabled ? std::string(enum_text(settings.mode)) : "none";
  // The keys of "fmt" keep this insertion order on the wire because the object is ordered_json.
  body["fmt"] = nlohmann::ordered_json{{"mode", fmt_mode},
                                       {"fillers", settings.fmt_fillers},
                                       {"selfCorrect", settings.fmt_selfcorrect},
                                       {"lists", settings.smart_formatting},
                                       {"ampm", settings.fmt_ampm},
                                       {"handles", settings.fmt_handles},
                                       {"chatCasual", chat_casual}};
  // "cmd_off" is left out of the body when no commands are switched off; otherwise the commands go
  // as one comma-joined string, so {"a","b"} becomes "a,b".
  if (!settings.voice_commands_off.empty()) {
    std::string joined;
    for (const auto& command : settings.voice_commands_off) {
      if (!joined.empty()) joined += ',';
      joined += command;
    }
    body["cmd_off"] = joined;
  }
  return body;
}

std::expected<FormatLabResult, std::string> parse_format_result(std::string_view body) {
  SORV_JSON_READ(doc, json_reader::parse(body));
  SORV_JSON_READ(obj, json_reader::object(doc, "FormatLabResult"));
  SORV_JSON_READ(text, json_reader::required_string(*obj, "text"));
  // "guard" is the only field here that may be null; the other three must be present.
  SORV_JSON_READ(guard, json_reader::nullable_string(*obj, "guard"));
  SORV_JSON_READ(version, json_reader::required_string(*obj, "prompt_version"));
  SORV_JSON_READ(cleanup, json_reader::required_u64(*obj, "cleanup_ms"));
  return FormatLabResult{std::move(text), std::move(guard), std::move(version), cleanup};
}

nlohmann::ordered_json to_json(const FormatLabResult& result) {
  nlohmann::ordered_json out;
  out["text"] = result.text;
  // A missing guard is written as JSON null, so the key is always present.
  out["guard"] = result.guard ? nlohmann::ordered_json(*result.guard) : nlohmann::ordered_json();
  out["prompt_version"] = result.prompt_version;
  out["cleanup_ms"] = result.cleanup_ms;
  return out;
}

asio::awaitable<Result<FormatLabResult>> format_text(std::shared_ptr<Cloud> cloud, std::string text,
                                                     std::string fmt_mode, bool chat_casual) {
  // Without a token the call fails before settings are read or any request is made.
  auto token = co_await cloud->fresh_token();
  if (!token) co_return fail(AppError::other("not signed in"));
  // One snapshot feeds both the base URL and the request body, so they agree.
  const Settings settings = settings_snapshot(*cloud->services().settings);
  auto base = backend_base(settings);
  if (!base) co_return fail(base.error());

  BackendRequest request;
  request.method = "POST";
  request.url = *base + "/transcribe/format";
  request.token = *token;
  request.json_body = json_text(format_request_body(settings, text, fmt_mode, chat_casual));
  request.timeout = 30s;
  auto answer = co_await call_backend_async(*cloud->services().runtime, std::move(request));
  if (!answer) co_return fail(answer.error());
  // A non-success status becomes an error holding the status text and the raw reply body.
  if (!answer->success()) {
    co_return fail(
        AppError::other(fmt::format("{}: {}", status_text(answer->status), answer->text)));
  }
  auto result = parse_format_result(answer->text);
  if (!result) {
    co_return fail(AppError::other(fmt::format("parse /transcribe/format: {}", result.error())));
  }
  co_return std::move(*result);
}

}  // namespace sorv_lib::cloud
