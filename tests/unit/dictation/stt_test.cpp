#include "dictation/stt.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "audio/encode.h"
#include "ground/build_config.h"
#include "platform/memory/memory_platform.h"
#include "support/log_capture.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using sorv_test::Reply;
using sorv_test::StandInProvider;
using Kind = StandInProvider::Kind;

// The user's own keys in an in-memory credential store, and a stand-in for each service.
class OwnKeyStt : public ::testing::Test {
 protected:
  // KeyStore is built over session_, so session_ must be declared before keys_. The member order
  // below keeps that.
  OwnKeyStt() : session_(mp_.files, mp_.protector), keys_(mp_.credentials, session_) {
    hosts_.groq = groq_.url();
    hosts_.openai = openai_.url();
    // 8000 samples at 16 kHz is half a second of a ramp that repeats every 200 samples.
    std::vector<std::int16_t> samples(8000, 0);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(i % 200);
    // The WAV is held as a shared const buffer, so the form test can compare the uploaded file
    // with it byte for byte.
    wav_ = std::make_shared<const std::vector<std::uint8_t>>(*encode::encode_wav(samples, 16000));
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    // The future's get() waits for the coroutine to finish and rethrows anything it threw.
    return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
  }
  Result<WhisperResponse> whisper(StandInProvider& p, const std::string& key,
                                  const std::string& language) {
    return run(
        whisper_transcribe(runtime_, p.url() + p.stt_path(), "whisper-1", key, wav_, language));
  }
  Result<WhisperResponse> own_keys() {
    return run(own_key_transcribe(runtime_, keys_, hosts_, wav_, "auto"));
  }

  platform::MemoryPlatform mp_;
  SessionStore session_;
  KeyStore keys_;
  Runtime runtime_{1, 2};
  StandInProvider groq_{Kind::Groq, "gsk-good"};
  StandInProvider openai_{Kind::OpenAi, "sk-good"};
  ProviderHosts hosts_;
  SharedWav wav_;
};

TEST_F(OwnKeyStt, SendsTheWavFormAndReadsTheTrimmedTranscript) {
  struct Case {
    std::string language;
    std::optional<std::string> sent;  // the "language" part, none when left out
  };
  // "auto" omits the language part, "de" is sent as given, and an empty language is still sent as
  // an empty part.
  for (const auto& c : {Case{"auto", std::nullopt}, Case{"de", "de"}, Case{"", ""}}) {
    SCOPED_TRACE(c.language);
    // Clearing before each call leaves exactly this iteration's request to inspect.
    openai_.clear_requests();
    auto r = whisper(openai_, "sk-good", c.language);
    ASSERT_TRUE(r) << fmt_app_error(r.error());
    EXPECT_EQ(r->text, "Hello there.");
    EXPECT_EQ(r->language, "en");
    auto seen = openai_.requests("POST", openai_.stt_path());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-good");
    std::map<std::string, sorv_test::RecordedRequest::Part> parts;
    // Parts are indexed by name; a repeated name keeps the last one.
    for (const auto& p : seen[0].parts) parts[p.name] = p;
    EXPECT_EQ(parts["file"].filename, "audio.wav");
    EXPECT_EQ(parts["file"].content_type, "audio/wav");
    EXPECT_EQ(parts["file"].content, std::string(wav_->begin(), wav_->end()));
    EXPECT_EQ(parts["model"].content, "whisper-1");
    EXPECT_EQ(parts["response_format"].content, "verbose_json");
    EXPECT_EQ(parts["temperature"].content, "0");
    EXPECT_EQ(parts.contains("language"), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(parts["language"].content, *c.sent);
    }
  }
}

TEST_F(OwnKeyStt, ProviderAnswersBecomeTheirErrors) {
  struct Case {
    Reply reply;
    std::string result;  // the text, or the error's display text
  };
  // A 401 error shows only the status, never the body with the key. A 200 without text, or a body
  // that is not JSON, is an invalid response. Text is trimmed, and a missing or null language
  // becomes "unknown".
  const std::vector<Case> cases = {
      {Reply::json(401, {{"error", {{"message", "Invalid API Key sk-..."}}}}),
       "stt: AI provider returned HTTP 401"},
      {Reply::json(200, {{"duration", 1.2}}), "stt: AI provider returned an invalid response"},
      {Reply::text(200, "<html>"), "stt: AI provider returned an invalid response"},
      {Reply::json(200, {{"text", "  spaced out \n"}}), "spaced out|unknown"},
      {Reply::json(200, {{"text", "hola"}, {"language", nullptr}}), "hola|unknown"},
  };
  for (const auto& c : cases) {
    openai_.queue("POST", openai_.stt_path(), c.reply);
    auto r = whisper(openai_, "sk-good", "auto");
    EXPECT_EQ(r ? r->text + "|" + r->language : fmt_app_error(r.error()), c.result);
  }
  // Nothing is expected to listen on loopback port 1, so the failure is a transport error
  // (Kind::Http), not a provider answer.
  auto down = run(whisper_transcribe(runtime_, "http://127.0.0.1:1/v1/audio/transcriptions",
                                     "whisper-1", "k", wav_, "auto"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), AppError::Kind::Http);
}

TEST_F(OwnKeyStt, ARedirectIsAFailureAndTheRecordingGoesNowhereElse) {
  StandInProvider elsewhere(Kind::OpenAi, "sk-good");
  openai_.queue(
      "POST", openai_.stt_path(),
      Reply::text(307, "").with_header("Location", elsewhere.url() + elsewhere.stt_path()));
  auto r = whisper(openai_, "sk-good", "auto");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "stt: AI provider returned HTTP 307");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OwnKeyStt, GroqFirstThenOpenAiAndMissingKeyWithoutIt) {
  struct Case {
    const char* what;
    std::optional<std::string> groq_key;
    std::optional<std::string> openai_key;
    std::string result;
    std::size_t groq_calls;
    std::size_t openai_calls;
    bool groq_warning;
  };
  // Groq's transcript differs from OpenAI's default "Hello there."/"en", so the result shows which
  // provider answered.
  groq_.set_transcript("from groq", "de");
  // A Groq failure logs a warning and falls back to OpenAI. With no OpenAI key, the error is the
  // missing-key one even though Groq was tried. An OpenAI failure is returned as it is.
  const std::vector<Case> cases = {
      {"groq answers", "gsk-good", "sk-good", "from groq|de", 1, 0, false},
      {"groq refuses, openai answers", "gsk-bad", "sk-good", "Hello there.|en", 1, 1, true},
      {"only openai", std::nullopt, "sk-good", "Hello there.|en", 0, 1, false},
      {"groq refuses, no openai key", "gsk-bad", std::nullopt, "missing api key for Groq or OpenAI",
       1, 0, true},
      {"no key at all", std::nullopt, std::nullopt, "missing api key for Groq or OpenAI", 0, 0,
       false},
      {"openai refuses too", "gsk-bad", "sk-bad", "stt: AI provider returned HTTP 401", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    groq_.clear_requests();
    openai_.clear_requests();
    // Both keys are removed each round so no key carries over. remove must succeed even when no
    // entry exists, as in the first round.
    ASSERT_TRUE(mp_.credentials->remove(build::kAppIdentifier, "groq"));
    ASSERT_TRUE(mp_.credentials->remove(build::kAppIdentifier, "openai"));
    if (c.groq_key) {
      ASSERT_TRUE(keys_.keyring_set(Provider::Groq, *c.groq_key));
    }
    if (c.openai_key) {
      ASSERT_TRUE(keys_.keyring_set(Provider::OpenAi, *c.openai_key));
    }
    // The capture is created per round, so only this call's log lines are searched.
    sorv_test::LogCapture log;
    auto r = own_keys();
    EXPECT_EQ(r ? r->text + "|" + r->language : fmt_app_error(r.error()), c.result);
    EXPECT_EQ(groq_.count("POST", groq_.stt_path()), c.groq_calls);
    EXPECT_EQ(openai_.count("POST", openai_.stt_path()), c.openai_calls);
    bool warned = false;
    for (const auto& line : log.lines()) {
      if (line == "warning groq failed, trying openai: stt: AI provider returned HTTP 401") {
        warned = true;
      }
    }
    EXPECT_EQ(warned, c.groq_warning);
  }
}

}  // namespace
}  // namespace sorv_lib
