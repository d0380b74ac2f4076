/*
 * Sends a take's WAV to an OpenAI-style transcription endpoint and parses the reply.
 * own_key_transcribe picks the provider and the key, then calls whisper_transcribe.
 * whisper_transcribe builds the multipart form, posts it with a new client and uses parse_whisper
 * to turn the JSON body into a WhisperResponse.
 */
#include "dictation/stt.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ground/text.h"
#include "net/http.h"
#include "net/multipart.h"

namespace sorv_lib {

namespace {

using namespace std::chrono_literals;

constexpr auto kSttLimit = 30s;

// Http errors pass through unchanged; any other kind is relabelled as Http with the same text, so
// every transport failure comes back as one kind.
AppError as_http(const AppError& e) {
  return e.kind() == AppError::Kind::Http ? e : AppError::http(e.text());
}

std::optional<WhisperResponse> parse_whisper(std::string_view body) {
  // Parses without exceptions, so invalid JSON gives a discarded value and then nullopt.
  // "language" may be missing or null, which leaves "unknown", but any other value that is not a
  // string rejects the whole reply.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto text = doc.find("text");
  if (text == doc.end() || !text->is_string()) return std::nullopt;
  WhisperResponse out{trim_unicode(text->get<std::string>()), "unknown"};
  auto language = doc.find("language");
  if (language != doc.end() && !language->is_null()) {
    if (!language->is_string()) return std::nullopt;
    out.language = language->get<std::string>();
  }
  return out;
}

}  // namespace

// The parameters are taken by value, so the coroutine frame owns them across the co_await.
asio::awaitable<Result<WhisperResponse>> whisper_transcribe(Runtime& runtime, std::string endpoint,
                                                            std::string model, std::string key,
                                                            SharedWav wav, std::string language) {
  if (!wav) co_return fail(AppError::audio("no audio to send"));
  // Room for five parts: file, model, response_format, temperature and the optional language.
  MultipartForm form(5 * kMultipartPartOverhead + model.size() + language.size());
  const std::span<const std::uint8_t> bytes(*wav);
  form.add_file_piece("file", "audio.wav", "audio/wav", wav, bytes);
  form.add_text("model", model);
  form.add_text("response_format", "verbose_json");
  form.add_text("temperature", "0");
  if (language != "auto") form.add_text("language", language);

  auto client = http_client_builder().timeout(kSttLimit).no_redirects().build();
  if (!client) co_return fail(as_http(client.error()));
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", form.content_type()}};
  request.body_pieces = form.finish_pieces();
  auto answer = co_await send_async(runtime, std::move(*client), std::move(request));
  if (!answer) co_return fail(as_http(answer.error()));
  // Any status outside 200–299 fails with just the status number; the body is not read.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(AppError::stt(fmt::format("AI provider returned HTTP {}", answer->status)));
  }
  auto parsed = parse_whisper(utf8_lossy(answer->body));
  if (!parsed) co_return fail(AppError::stt("AI provider returned an invalid response"));
  co_return std::move(*parsed);
}

asio::awaitable<Result<WhisperResponse>> own_key_transcribe(Runtime& runtime, KeyStore& keys,
                                                            ProviderHosts hosts, SharedWav wav,
                                                            std::string language) {
  if (keys.has_secret(Provider::Groq)) {
    // A placeholder that both branches overwrite. A failed keyring read counts as a Groq failure,
    // so it is logged and OpenAI is tried next.
    Result<WhisperResponse> groq = fail(AppError::other(""));
    if (auto key = keys.keyring_get(Provider::Groq)) {
      groq = co_await whisper_transcribe(runtime, hosts.groq + kGroqSttPath, kGroqSttModel, *key,
                                         wav, language);
    } else {
      groq = fail(key.error());
    }
    if (groq) co_return groq;
    spdlog::warn("groq failed, trying openai: {}", fmt_app_error(groq.error()));
  }
  if (!keys.has_secret(Provider::OpenAi)) co_return fail(AppError::missing_key("Groq or OpenAI"));
  auto key = keys.keyring_get(Provider::OpenAi);
  if (!key) co_return fail(key.error());
  co_return co_await whisper_transcribe(runtime, hosts.openai + kOpenAiSttPath, kOpenAiSttModel,
                                        *key, wav, language);
}

}  // namespace sorv_lib
