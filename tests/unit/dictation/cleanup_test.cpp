#include "dictation/cleanup.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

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

// Reads from the source tree, so expected prompts are plain files compared with the built prompt
// byte for byte.
std::string golden(const std::string& name) {
  return sorv_test::read_file(sorv_test::source_dir() / "tests/fixtures/cleanup" / name);
}

TEST(CleanupPrompt, MatchesTheGoldenFilesByteForByte) {
  const std::string base = golden("base.txt");
  // Pins the shared preamble's size, so a change to it fails here as well as in every per-case
  // mismatch below.
  EXPECT_EQ(base.size(), 1537u);
  struct Case {
    Mode mode;
    Style style;
    const char* file;
  };
  // Each of the eight cases uses a different mode and a different style, so every mode and eight
  // of the styles appear at least once.
  for (auto c : {Case{Mode::Refine, Style::Casual, "refine-casual.txt"},
                 Case{Mode::Refine, Style::Friendly, "refine-friendly.txt"},
                 Case{Mode::Prompt, Style::VeryCasual, "prompt-verycasual.txt"},
                 Case{Mode::Build, Style::Formal, "build-formal.txt"},
                 Case{Mode::Summarize, Style::Concise, "summarize-concise.txt"},
                 Case{Mode::Personalize, Style::Empathetic, "personalize-empathetic.txt"},
                 Case{Mode::Collaborate, Style::Professional, "collaborate-professional.txt"},
                 Case{Mode::Speak, Style::Excited, "speak-excited.txt"}}) {
    SCOPED_TRACE(c.file);
    const std::string prompt = cleanup_prompt(c.style, c.mode);
    EXPECT_EQ(prompt, golden(c.file));
    // Every prompt is the shared preamble, a blank line, a separator of 25 '=' and a "MODE: "
    // header, so the mode and tone text is always appended after the common part.
    EXPECT_TRUE(prompt.starts_with(base + "\n\n=========================\nMODE: "));
  }
  // Every mode and tone has a section of its own.
  std::set<std::string> prompts;
  // The bounds treat Mode::Prompt and Style::Concise as the highest values; 7 modes by 8 styles
  // must give 56 distinct prompts, so any two combinations that produce the same text fail the
  // count.
  for (int m = 0; m <= static_cast<int>(Mode::Prompt); ++m) {
    for (int s = 0; s <= static_cast<int>(Style::Concise); ++s) {
      prompts.insert(cleanup_prompt(static_cast<Style>(s), static_cast<Mode>(m)));
    }
  }
  EXPECT_EQ(prompts.size(), 7u * 8u);
}

// Stand-ins for the three services and the user's keys for them.
class Cleanup : public ::testing::Test {
 protected:
  // session_ and keys_ use mp_ and session_ while being built, so these members must stay declared
  // in the order mp_, session_, keys_.
  Cleanup() : session_(mp_.files, mp_.protector), keys_(mp_.credentials, session_) {
    hosts_ = {groq_.url(), openai_.url(), anthropic_.url()};
  }

  // Removes all three stored keys first, so each call runs with exactly the listed keys and
  // nothing left from an earlier case.
  void keys(std::initializer_list<std::pair<Provider, std::string>> stored) {
    for (const char* name : {"groq", "openai", "anthropic"}) {
      EXPECT_TRUE(mp_.credentials->remove(build::kAppIdentifier, name));
    }
    for (const auto& [kind, key] : stored) EXPECT_TRUE(keys_.keyring_set(kind, key));
  }
  // Always cleans with Style::VeryCasual and Mode::Prompt; the expected request bodies below
  // rebuild the same prompt.
  Result<std::string> clean(const std::string& transcript) {
    return asio::co_spawn(
               runtime_.executor(),
               cleanup_text(runtime_, keys_, hosts_, transcript, Style::VeryCasual, Mode::Prompt),
               asio::use_future)
        .get();
  }
  std::size_t calls() const {
    return groq_.requests().size() + openai_.requests().size() + anthropic_.requests().size();
  }

  platform::MemoryPlatform mp_;
  SessionStore session_;
  KeyStore keys_;
  Runtime runtime_{1, 2};
  StandInProvider groq_{Kind::Groq, "gsk"};
  StandInProvider openai_{Kind::OpenAi, "sk"};
  StandInProvider anthropic_{Kind::Anthropic, "ak"};
  ProviderHosts hosts_;
};

TEST_F(Cleanup, ChatRequestCarriesThePromptAndTheTranscriptAsGiven) {
  keys({{Provider::Groq, "gsk"}});
  // The reply has padding and a newline that the result drops, while the user message below keeps
  // the transcript's own spaces.
  groq_.set_cleaned("  yo, 3pm tomorrow? lmk \n");
  auto r = clean(" hello I would like to meet at three ");
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(*r, "yo, 3pm tomorrow? lmk");
  auto seen = groq_.requests("POST", groq_.chat_path());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer gsk");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  nlohmann::ordered_json expected{
      {"model", "llama-3.3-70b-versatile"},
      {"temperature", 0.3},
      {"messages",
       {{{"role", "system"}, {"content", cleanup_prompt(Style::VeryCasual, Mode::Prompt)}},
        {{"role", "user"}, {"content", " hello I would like to meet at three "}}}}};
  // Compares the serialized ordered_json, so key order and number formatting must match exactly,
  // not just the content.
  EXPECT_EQ(seen[0].body, expected.dump());
}

TEST_F(Cleanup, ARedirectIsAFailureAndTheTranscriptGoesNowhereElse) {
  keys({{Provider::Groq, "gsk"}});
  StandInProvider elsewhere(Kind::Groq, "gsk");
  elsewhere.set_cleaned("Cleaned elsewhere.");
  groq_.on("POST", groq_.chat_path(),
           Reply::text(307, "").with_header("Location", elsewhere.url() + elsewhere.chat_path()));
  // Groq's answer is a failure: the next provider is asked, never the redirect's target.
  auto r = clean("hello there");
  // value_or("") lets the call fail or return another provider's text; it only must not be the
  // redirect target's answer.
  EXPECT_NE(r.value_or(""), "Cleaned elsewhere.");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Cleanup, AnthropicGetsAMessagesRequestAndItsTextBlocksAreJoined) {
  keys({{Provider::Anthropic, "ak"}});
  // A non-text block sits between two text blocks; only the text blocks are concatenated, giving "
  // First. Second. ", which is trimmed to "First. Second.".
  anthropic_.queue("POST", anthropic_.chat_path(),
                   Reply::json(200, {{"content",
                                      {{{"type", "text"}, {"text", " First."}},
                                       {{"type", "tool_use"}, {"id", "x"}},
                                       {{"type", "text"}, {"text", " Second. "}}}}}));
  auto r = clean("first second");
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(*r, "First. Second.");
  auto seen = anthropic_.requests("POST", "/v1/messages");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-api-key"), "ak");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Anthropic is authenticated by x-api-key alone, with no bearer header.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  nlohmann::ordered_json expected{{"model", "claude-haiku-4-5"},
                                  {"max_tokens", 1024},
                                  {"system", cleanup_prompt(Style::VeryCasual, Mode::Prompt)},
                                  {"messages", {{{"role", "user"}, {"content", "first second"}}}}};
  EXPECT_EQ(seen[0].body, expected.dump());
}

TEST_F(Cleanup, FailedProvidersHandOverAndOnlyTheLastOnesFailureLeaves) {
  struct Case {
    const char* what;
    std::vector<std::pair<Provider, std::string>> stored;
    std::vector<std::pair<StandInProvider*, Reply>> replies;
    std::string result;  // cleaned text, or the error's display text
    std::vector<std::string> warnings;
  };
  const std::string raw = "um so the thing is";
  const std::vector<Case> cases = {
      {"no key: unchanged, silent", {}, {}, raw, {}},
      {"groq 500 and nothing else: the raw text",
       {{Provider::Groq, "gsk"}},
       {{&groq_, Reply::text(500, "oops")}},
       raw,
       {"warning groq cleanup failed, trying openai: cleanup: AI provider returned HTTP 500"}},
      {"groq null content, openai answers",
       {{Provider::Groq, "gsk"}, {Provider::OpenAi, "sk"}},
       {{&groq_, Reply::json(200, {{"choices", {{{"message", {{"content", nullptr}}}}}}})}},
       "Hello there.",
       {"warning groq cleanup failed, trying openai: cleanup: AI provider response contained no "
        "text"}},
      {"blank answers count as failures",
       {{Provider::Groq, "gsk"}, {Provider::OpenAi, "sk"}, {Provider::Anthropic, "ak"}},
       {{&groq_, Reply::json(200, {{"choices", {{{"message", {{"content", " \n "}}}}}}})},
        {&openai_, Reply::text(200, "not json")},
        {&anthropic_, Reply::json(200, {{"content", nlohmann::json::array()}})}},
       "cleanup: AI provider returned an empty text",
       {"warning groq cleanup failed, trying openai: cleanup: AI provider returned an empty text",
        "warning openai cleanup failed, trying anthropic: cleanup: AI provider returned an "
        "invalid response"}},
      {"anthropic answer without content",
       {{Provider::Anthropic, "ak"}},
       {{&anthropic_, Reply::json(200, {{"type", "message"}})}},
       "cleanup: AI provider returned an invalid response",
       {}},
      {"a rejected key",
       {{Provider::Anthropic, "wrong"}},
       {},
       "cleanup: AI provider returned HTTP 401",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys({});
    for (const auto& [kind, key] : c.stored) ASSERT_TRUE(keys_.keyring_set(kind, key));
    for (const auto& [provider, reply] : c.replies) {
      provider->queue("POST", provider->chat_path(), reply);
    }
    // Created per case, so only this call's log lines are checked.
    sorv_test::LogCapture log;
    auto r = clean(raw);
    // Puts a success and a failure on one footing: the cleaned text or the error's display text.
    EXPECT_EQ(r ? *r : fmt_app_error(r.error()), c.result);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
      if (line.starts_with("warning")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Keys are stored, yet a whitespace-only transcript comes back unchanged and no provider is asked.
TEST_F(Cleanup, BlankTranscriptIsNotSentAndTheTakeFallsBackToRawOnFailure) {
  keys({{Provider::Groq, "gsk"}, {Provider::Anthropic, "ak"}});
  auto blank = clean(" \n\t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, " \n\t ");
  EXPECT_EQ(calls(), 0u);

  // openai has no key here, so only groq (503) and anthropic (529) are tried.
  groq_.queue("POST", groq_.chat_path(), Reply::text(503, ""));
  anthropic_.queue("POST", anthropic_.chat_path(), Reply::text(529, "overloaded"));
  sorv_test::LogCapture log;
  auto kept = asio::co_spawn(runtime_.executor(),
                             cleanup_or_raw(runtime_, keys_, hosts_, "keep every word",
                                            Style::Casual, Mode::Refine),
                             asio::use_future)
                  .get();
  // cleanup_or_raw turns the final failure into the raw transcript; its last log line carries the
  // last provider's error.
  EXPECT_EQ(kept, "keep every word");
  EXPECT_EQ(log.lines().back(),
            "warning cleanup failed, falling back to raw: cleanup: AI provider returned HTTP 529");
}

}  // namespace
}  // namespace sorv_lib
