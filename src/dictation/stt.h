// Own-key transcription: the take's audio as a WAV file to the Whisper-style transcription
// endpoint of Groq, or of OpenAI when Groq has no key or fails. One request per provider, a
// new HTTP client each time, nothing kept between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/keys.h"
#include "dictation/providers.h"
#include "ground/error.h"
#include "ground/runtime.h"

namespace sorv_lib {

struct WhisperResponse {
  std::string text;      // trimmed
  std::string language;  // "unknown" when the service named none
};

inline constexpr const char* kGroqSttPath = "/openai/v1/audio/transcriptions";
inline constexpr const char* kGroqSttModel = "whisper-large-v3-turbo";
inline constexpr const char* kOpenAiSttPath = "/v1/audio/transcriptions";
inline constexpr const char* kOpenAiSttModel = "whisper-1";

// The WAV file image of a take, shared with the kept file it was written to.
using SharedWav = std::shared_ptr<const std::vector<std::uint8_t>>;

// One transcription request; the WAV bytes are sent as they are. The language part is left
// out when `language` is exactly "auto".
asio::awaitable<Result<WhisperResponse>> whisper_transcribe(Runtime& runtime, std::string endpoint,
                                                            std::string model, std::string key,
                                                            SharedWav wav, std::string language);

// Groq when a Groq key is stored (its failure is logged), else or then OpenAI; without an
// OpenAI key the result is MissingKey "Groq or OpenAI".
asio::awaitable<Result<WhisperResponse>> own_key_transcribe(Runtime& runtime, KeyStore& keys,
                                                            ProviderHosts hosts, SharedWav wav,
                                                            std::string language);

}  // namespace sorv_lib
