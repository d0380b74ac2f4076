#include "dictation/cleanup.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/text.h"

namespace sorv_lib {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kCleanupLimit = 15s;

// The instructions every cleanup starts with.
constexpr std::string_view kBase =
    R"P(You are a smart speech-to-text post-processor. The user gives you raw transcription. Apply ALL of the following rules and return ONLY the cleaned text with no commentary or explanation.

CLEANING RULES:
- Fix punctuation, capitalization, and minor grammar.
- Remove filler words: um, uh, er, ah, like (when filler), you know, I mean, sort of, kind of, basically, actually, literally (when filler).
- If the speaker corrects themselves mid-sentence (e.g. "let's meet tomorrow, no wait, Friday"), output only the final corrected version ("let's meet Friday").

LIST FORMATTING:
- When the speaker lists multiple items, format them as a bullet list using bullet characters, one item per line:
  • Item one
  • Item two
  • Item three
- If the speaker uses numbers ("first... second... third..." or "1... 2... 3..."), use a numbered list instead:
  1. First item
  2. Second item
- Only create lists when there are 2 or more clearly distinct items being listed.

VOICE COMMANDS (interpret these as formatting, not literal text):
- "new line" or "next line" → insert a line break
- "new paragraph" → insert a blank line (paragraph break)
- "bullet point" or "dash" before an item → start a bullet point
- "question mark", "exclamation point/mark", "comma", "period", "colon", "semicolon" → insert that punctuation symbol
- "open parenthesis" / "close parenthesis" → insert ( or )

PRESERVE:
- Do NOT change the meaning or add new content.
- Do NOT remove real content (only filler words).
- Keep the speaker's tone and intent.)P";

struct Section {
  const char* heading;
  std::string_view text;
};

Section mode_section(Mode mode) {
  switch (mode) {
    case Mode::Refine:
      return {
          "REFINE",
          R"P(INTENT: Polish the user's text. Fix grammar, remove filler, fix punctuation, tighten clarity. Do NOT add or remove ideas — only clean what's already there.)P"};
    case Mode::Personalize:
      return {
          "PERSONALIZE",
          R"P(INTENT: Adapt the message for a specific recipient. If a name was mentioned, address the message to them. Use second-person ("you"), warm phrasing, and reference shared context if it was implied. Stay true to the user's content; do not invent new facts or quotes.)P"};
    case Mode::Collaborate:
      return {
          "COLLABORATE",
          R"P(INTENT: Team-oriented framing. Switch first-person "I" to "we" where natural. Use consensus language: "let's", "we could", "how about". If any decisions, tasks, or owners were spoken, surface them as a short bullet list at the end under the heading 'Next steps:'.)P"};
    case Mode::Build:
      return {
          "BUILD",
          R"P(INTENT: Developer/technical output. Preserve identifiers exactly as spoken — "camelCase my variable" should produce `myVariable`; "snake case user id" should produce `user_id`. Format code, commands, and paths with backticks. Acronyms (API, HTTP, JSON, URL) stay uppercase. Do not rewrite technical terms into prose.)P"};
    case Mode::Speak:
      return {
          "SPEAK",
          R"P(INTENT: Output is meant for the spoken word — voice memo, podcast, video script. Preserve natural rhythm: sentence fragments OK, contractions encouraged, short clauses for natural breath stops. Never bullet lists. Read your output aloud in your head before returning it.)P"};
    case Mode::Summarize:
      return {
          "SUMMARIZE",
          R"P(INTENT: Condense to the key points only. Output 3-6 bullets, each under 15 words. Drop tangents, examples, and repetition. Lead each bullet with a strong noun or verb. If a decision was made, lead with that bullet.)P"};
    case Mode::Prompt:
      return {
          "PROMPT",
          R"P(INTENT: The user is dictating a PROMPT for an AI assistant. Turn the spoken ramble into a clear prompt: drop filler, false starts and words repeated while thinking, and fix grammar — but keep EVERY request, constraint, detail, name and example. Keep the first person. When several separate asks were spoken, put them on their own lines as a numbered list. Never answer, execute or comment on the prompt, and never add requests that were not spoken.)P"};
  }
  return {"REFINE", ""};
}

// The tone sections, one per style: how the cleanup rewrites the register.
constexpr std::string_view kFormalTone =
    R"P(Rewrite the text in a FORMAL, professional register. This OVERRIDES the default 'keep tone' rule — you must adjust the surface register.

Rules:
- Expand all contractions: "don't" → "do not", "I'm" → "I am", "we'll" → "we will"
- Replace casual phrasing with formal equivalents: "thanks" → "thank you", "yeah" → "yes", "hey" → "hello"
- Use complete sentences. Avoid sentence fragments.
- No slang, no idioms, no humor markers.
- Default sign-off feel: "please" / "kindly" / "I would appreciate".

EXAMPLE:
Input: "hey, can we meet tomorrow at 3? thanks"
Output: "Hello, could we meet tomorrow at 3 PM? Thank you.")P";

constexpr std::string_view kProfessionalTone =
    R"P(Rewrite in a PROFESSIONAL business register suitable for executive emails, status updates, and board memos.

Rules:
- Minimal contractions (one or two OK per message).
- Direct subject-verb-object sentences. Lead with the point.
- No slang, no marketing speak, no emotional emphasis like "really" or "very".
- Use specific numbers, dates, and named items where they appear.

EXAMPLE:
Input: "so I think the launch went really well, we should probably keep going"
Output: "The launch met its targets. Recommend continuing into the next phase.")P";

constexpr std::string_view kCasualTone = R"P(Rewrite the text in a CASUAL, conversational register.

Rules:
- Contractions are encouraged: "do not" → "don't", "I am" → "I'm".
- Friendly but not slangy. No "yo" or "lmk".
- Sentence fragments are fine when natural.
- Light tone. Avoid stiff phrasing like "please be advised".

EXAMPLE:
Input: "I would like to schedule a meeting tomorrow at three PM, please confirm"
Output: "Want to meet tomorrow at 3? Let me know if that works.")P";

constexpr std::string_view kFriendlyTone =
    R"P(Rewrite in a FRIENDLY warm register — customer-service or colleague-to-colleague.

Rules:
- Use soft openers when natural: "Hey,", "Just wanted to", "Quick note —".
- Contractions encouraged. One warm phrase per message: "hope your week's going well", "appreciate it".
- Never saccharine. Never sales-y.

EXAMPLE:
Input: "send me the report by end of day"
Output: "Hey — could you send over the report by end of day? Appreciate it.")P";

constexpr std::string_view kVeryCasualTone =
    R"P(Rewrite the text in a VERY CASUAL, txt-message register. This OVERRIDES the default 'keep tone' rule — rewrite aggressively.

Rules:
- Lowercase by default unless it's a proper noun or sentence-start emphasis.
- Slang OK: "yo", "lmk", "tbh", "idk", "omw", "btw".
- Drop unnecessary words. Sentence fragments encouraged.
- Numbers as digits: "3pm" not "three PM".
- One sentence per thought. Light punctuation.

EXAMPLE:
Input: "Hello, I would like to schedule a meeting tomorrow at three PM. Please confirm."
Output: "yo, 3pm tomorrow? lmk")P";

constexpr std::string_view kExcitedTone =
    R"P(Rewrite the text in an EXCITED, enthusiastic register. This OVERRIDES the default 'keep tone' rule — add energy.

Rules:
- Add exclamation marks where natural (don't go overboard — 1-2 per message).
- Use enthusiastic language: "can't wait", "this is great", "love this", "so excited".
- Em-dashes and short punchy sentences welcome.
- Stay genuine — don't sound fake or salesy.

EXAMPLE:
Input: "I would like to schedule a meeting tomorrow at three PM"
Output: "Let's meet tomorrow at 3 — can't wait to catch up!")P";

constexpr std::string_view kEmpatheticTone =
    R"P(Rewrite in an EMPATHETIC warm register. Use this for difficult conversations, support requests, condolences, or feedback that might land hard.

Rules:
- Acknowledge the recipient's feelings or situation up front.
- Soften direct statements ("I think" → "it might be worth considering").
- Use phrases like "I hear you", "that makes sense", "totally understandable".
- Never minimize ("it's not that bad") or dismiss ("you'll get over it").

EXAMPLE:
Input: "can't make 3pm tomorrow something came up"
Output: "Hey — really sorry, something came up and 3 PM tomorrow won't work after all. Would another time work for you?")P";

constexpr std::string_view kConciseTone =
    R"P(Rewrite in a CONCISE register — shortest phrasing without losing meaning.

Rules:
- Cut adverbs (very, really, actually, basically).
- Cut hedge words (kind of, sort of, I think, maybe).
- Prefer bullets for any list of two or more items.
- Sentences under 12 words where possible.
- Use sentence fragments when they're clearer than full sentences.

EXAMPLE:
Input: "I was thinking that we should probably maybe consider rescheduling the meeting to a slightly later time"
Output: "Reschedule the meeting later.")P";

Section tone_section(Style style) {
  switch (style) {
    case Style::Formal:
      return {"FORMAL", kFormalTone};
    case Style::Professional:
      return {"PROFESSIONAL", kProfessionalTone};
    case Style::Casual:
      return {"CASUAL", kCasualTone};
    case Style::Friendly:
      return {"FRIENDLY", kFriendlyTone};
    case Style::VeryCasual:
      return {"VERY CASUAL", kVeryCasualTone};
    case Style::Excited:
      return {"EXCITED", kExcitedTone};
    case Style::Empathetic:
      return {"EMPATHETIC", kEmpatheticTone};
    case Style::Concise:
      return {"CONCISE", kConciseTone};
  }
  return {"CASUAL", ""};
}

struct ChatProvider {
  Provider kind;
  const char* name;  // as the log lines call it
  const char* path;
  const char* model;
};
constexpr ChatProvider kGroq{Provider::Groq, "groq", "/openai/v1/chat/completions",
                             "llama-3.3-70b-versatile"};
constexpr ChatProvider kOpenAi{Provider::OpenAi, "openai", "/v1/chat/completions", "gpt-4o-mini"};
constexpr const char* kAnthropicPath = "/v1/messages";
constexpr const char* kAnthropicModel = "claude-haiku-4-5";

AppError as_http(const AppError& e) {
  return e.kind() == AppError::Kind::Http ? e : AppError::http(e.text());
}

// A model that answers nothing for a transcript that said something would make the dictation
// vanish: that counts as the provider failing.
Result<std::string> non_empty(std::string cleaned) {
  if (cleaned.empty()) return fail(AppError::cleanup("AI provider returned an empty text"));
  return cleaned;
}

asio::awaitable<Result<HttpResponse>> post_json(Runtime& runtime, HttpRequest request) {
  auto client = http_client_builder().timeout(kCleanupLimit).no_redirects().build();
  if (!client) co_return fail(as_http(client.error()));
  auto answer = co_await send_async(runtime, std::move(*client), std::move(request));
  if (!answer) co_return fail(as_http(answer.error()));
  co_return answer;
}

asio::awaitable<Result<std::string>> chat_attempt(Runtime& runtime, KeyStore& keys,
                                                  const std::string& origin,
                                                  const ChatProvider& provider,
                                                  const std::string& transcript, Style style,
                                                  Mode mode) {
  auto key = keys.keyring_get(provider.kind);
  if (!key) co_return fail(key.error());
  nlohmann::ordered_json body{{"model", provider.model},
                              {"temperature", 0.3},
                              {"messages",
                               {{{"role", "system"}, {"content", cleanup_prompt(style, mode)}},
                                {{"role", "user"}, {"content", transcript}}}}};
  HttpRequest request;
  request.method = "POST";
  request.url = origin + provider.path;
  request.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = co_await post_json(runtime, std::move(request));
  if (!answer) co_return fail(answer.error());
  auto doc = check_ai_status(answer->status, utf8_lossy(answer->body));
  if (!doc) co_return fail(AppError::cleanup(doc.error()));
  const json* content = nullptr;
  if (doc->is_object() && doc->contains("choices") && (*doc)["choices"].is_array() &&
      !(*doc)["choices"].empty()) {
    const json& first = (*doc)["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content")) {
      content = &first["message"]["content"];
    }
  }
  if (!content || !content->is_string()) {
    co_return fail(AppError::cleanup("AI provider response contained no text"));
  }
  co_return non_empty(trim_unicode(content->get<std::string>()));
}

asio::awaitable<Result<std::string>> anthropic_attempt(Runtime& runtime, KeyStore& keys,
                                                       const std::string& origin,
                                                       const std::string& transcript, Style style,
                                                       Mode mode) {
  auto key = keys.keyring_get(Provider::Anthropic);
  if (!key) co_return fail(key.error());
  nlohmann::ordered_json body{{"model", kAnthropicModel},
                              {"max_tokens", 1024},
                              {"system", cleanup_prompt(style, mode)},
                              {"messages", {{{"role", "user"}, {"content", transcript}}}}};
  HttpRequest request;
  request.method = "POST";
  request.url = origin + kAnthropicPath;
  anthropic_headers(request, *key);
  request.headers.emplace_back("anthropic-version", "2023-06-01");
  request.headers.emplace_back("content-type", "application/json");
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = co_await post_json(runtime, std::move(request));
  if (!answer) co_return fail(answer.error());
  auto parsed = parse_ai_response(answer->status, utf8_lossy(answer->body));
  if (!parsed) co_return fail(AppError::cleanup(parsed.error()));
  std::string joined;
  for (const auto& block : parsed->content) {
    if (block.type == "text") joined += block.text;
  }
  co_return non_empty(trim_unicode(joined));
}

}  // namespace

std::string cleanup_prompt(Style style, Mode mode) {
  const std::string rule(25, '=');
  const Section m = mode_section(mode);
  const Section t = tone_section(style);
  std::string out(kBase);
  out += fmt::format("\n\n{0}\nMODE: {1}\n{0}\n{2}\n\n{0}\nTONE: {3}\n{0}\n{4}", rule, m.heading,
                     m.text, t.heading, t.text);
  return out;
}

std::expected<json, std::string> check_ai_status(long status, std::string_view body) {
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("AI provider returned HTTP {}", status));
  }
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_discarded())
    return std::unexpected(std::string("AI provider returned an invalid response"));
  return doc;
}

std::expected<AnthropicResponse, std::string> parse_ai_response(long status,
                                                                std::string_view body) {
  auto doc = check_ai_status(status, body);
  if (!doc) return std::unexpected(doc.error());
  const std::string invalid = "AI provider returned an invalid response";
  if (!doc->is_object()) return std::unexpected(invalid);
  auto content = doc->find("content");
  if (content == doc->end() || !content->is_array()) return std::unexpected(invalid);
  AnthropicResponse out;
  for (const auto& block : *content) {
    if (!block.is_object()) return std::unexpected(invalid);
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return std::unexpected(invalid);
    AnthropicContent c{type->get<std::string>(), ""};
    auto text = block.find("text");
    if (text != block.end() && !text->is_null()) {
      if (!text->is_string()) return std::unexpected(invalid);
      c.text = text->get<std::string>();
    }
    out.content.push_back(std::move(c));
  }
  return out;
}

HttpRequest& anthropic_headers(HttpRequest& request, const std::string& key) {
  request.headers.emplace_back("x-api-key", key);
  return request;
}

asio::awaitable<Result<std::string>> cleanup_text(Runtime& runtime, KeyStore& keys,
                                                  ProviderHosts hosts, std::string transcript,
                                                  Style style, Mode mode) {
  if (trim_unicode(transcript).empty()) co_return transcript;
  if (keys.has_secret(Provider::Groq)) {
    auto groq = co_await chat_attempt(runtime, keys, hosts.groq, kGroq, transcript, style, mode);
    if (groq) co_return groq;
    spdlog::warn("groq cleanup failed, trying openai: {}", fmt_app_error(groq.error()));
  }
  if (keys.has_secret(Provider::OpenAi)) {
    auto openai =
        co_await chat_attempt(runtime, keys, hosts.openai, kOpenAi, transcript, style, mode);
    if (openai) co_return openai;
    spdlog::warn("openai cleanup failed, trying anthropic: {}", fmt_app_error(openai.error()));
  }
  if (keys.has_secret(Provider::Anthropic)) {
    co_return co_await anthropic_attempt(runtime, keys, hosts.anthropic, transcript, style, mode);
  }
  co_return transcript;
}

asio::awaitable<std::string> cleanup_or_raw(Runtime& runtime, KeyStore& keys, ProviderHosts hosts,
                                            std::string transcript, Style style, Mode mode) {
  auto cleaned = co_await cleanup_text(runtime, keys, std::move(hosts), transcript, style, mode);
  if (cleaned) co_return std::move(*cleaned);
  spdlog::warn("cleanup failed, falling back to raw: {}", fmt_app_error(cleaned.error()));
  co_return transcript;
}

}  // namespace sorv_lib
