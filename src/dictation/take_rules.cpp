/*
 * Small pure rules for a take, with no shared state, so any thread may call them. join_to_caret
 * uses ICU character classes to decide whether the text needs one leading space. The trigger
 * functions map the hotkey latch to a TakeTrigger and then to its name. quick_take_settings and
 * apply_terminal_adjustments change a Settings copy. chat_casual_flag and is_private_window judge
 * the target window.
 */
#include "dictation/take_rules.h"

#include <array>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "ground/text.h"

namespace sorv_lib {

namespace {

// Characters of scripts that put no space between words.
bool unspaced_script(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  // The script counts as unspaced only when ICU reports success; any lookup error makes the
  // character count as spaced.
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
      return U_SUCCESS(status);
    default:
      return false;
  }
}

// Marks that end a word or a sentence: a space follows them.
bool sentence_mark(char32_t c) {
  switch (c) {
    case U'.':
    case U',':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U'\u2026':  // ellipsis
      return true;
    default: {
      // A closing bracket or a closing quotation mark.
      const auto category = u_charType(static_cast<UChar32>(c));
      return category == U_END_PUNCTUATION || category == U_FINAL_PUNCTUATION;
    }
  }
}

}  // namespace

std::string join_to_caret(std::string text, const std::optional<desktop::CharBeforeCaret>& caret,
                          bool literal_terminal) {
  // A missing or unread caret, the start of a field, or empty text returns the text unchanged.
  if (literal_terminal || !caret || caret->at_start || caret->text.empty() || text.empty()) {
    return text;
  }
  const std::u32string before = utf8_to_utf32(caret->text);
  // Only the first code point of the text is needed, and four bytes hold any UTF-8 code point.
  const std::u32string start = utf8_to_utf32(std::string_view(text).substr(0, 4));
  if (before.empty() || start.empty()) return text;
  const char32_t last = before.back();
  const char32_t first = start.front();
  // With "Hello." before the caret and text "Next", the last character is '.' and the first is
  // 'N', so the result is " Next". A text starting ", then" gets no space.
  if (u_isUWhiteSpace(static_cast<UChar32>(first)) || sentence_mark(first)) return text;
  if (unspaced_script(last) || unspaced_script(first)) return text;
  // A caret after '(' or '-' is neither alphanumeric nor a sentence mark, so nothing is added.
  if (!u_isalnum(static_cast<UChar32>(last)) && !sentence_mark(last)) return text;
  return " " + text;
}

// Held and any value outside the enum fall through to "held".
const char* take_trigger_name(TakeTrigger trigger) {
  switch (trigger) {
    case TakeTrigger::HandsFree:
      return "hands_free";
    case TakeTrigger::Tap:
      return "tap";
    case TakeTrigger::Held:
      break;
  }
  return "held";
}

// Latch::None, and any other value, means the key was held.
TakeTrigger take_trigger(desktop::Latch latch) {
  switch (latch) {
    case desktop::Latch::HandsFree:
      return TakeTrigger::HandsFree;
    case desktop::Latch::Tap:
      return TakeTrigger::Tap;
    case desktop::Latch::None:
      break;
  }
  return TakeTrigger::Held;
}

// Structured keeps every setting. Prompt forces polish and intent on and tone and chat casual off,
// and turns Literal formatting into Standard. Raw keeps polish but forces Literal formatting.
Settings quick_take_settings(Settings s) {
  switch (s.quick_mode) {
    case QuickMode::Structured:
      break;
    case QuickMode::Prompt:
      s.polish_enabled = true;
      s.intent_enabled = true;
      s.tone_enabled = false;
      s.mode = Mode::Prompt;
      s.fmt_chatcasual = false;
      s.fmt_chatcasual_auto = false;
      if (s.fmt_mode == FmtMode::Literal) s.fmt_mode = FmtMode::Standard;
      break;
    case QuickMode::Raw:
      s.polish_enabled = true;
      s.intent_enabled = false;
      s.tone_enabled = false;
      s.fmt_mode = FmtMode::Literal;
      break;
  }
  return s;
}

// The Build-to-Refine change applies to every quick mode. The literal and smart-formatting
// overrides apply only to Structured.
void apply_terminal_adjustments(Settings& s) {
  if (s.quick_mode == QuickMode::Structured) {
    s.fmt_mode = FmtMode::Literal;
    s.smart_formatting = false;
  }
  if (s.mode == Mode::Build) s.mode = Mode::Refine;
}

// Code targets never get the casual register. Chat apps take either the manual or the automatic
// flag. Every other kind takes only the manual flag.
bool chat_casual_flag(desktop::AppKind kind, const Settings& s) {
  switch (kind) {
    case desktop::AppKind::Code:
      return false;
    case desktop::AppKind::PersonalChat:
    case desktop::AppKind::WorkChat:
      return s.fmt_chatcasual || s.fmt_chatcasual_auto;
    default:
      return s.fmt_chatcasual;
  }
}

// The executable must match a listed name exactly after lowercasing, and the title must contain
// one of the words. For example, "Firefox.exe" with the title "Mozilla Firefox Private Browsing"
// gives true.
bool is_private_window(std::string_view exe, std::string_view title) {
  static constexpr std::array<std::string_view, 9> kBrowsers{
      "chrome.exe",  "msedge.exe", "firefox.exe",
      "brave.exe",   "opera.exe",  "opera_gx.exe",
      "vivaldi.exe", "arc.exe",    "applicationframehost.exe"};
  const std::string name = unicode_lowercase(exe);
  bool browser = false;
  for (auto b : kBrowsers) browser = browser || name == b;
  if (!browser) return false;
  const std::string lower = unicode_lowercase(title);
  for (std::string_view word : {"incognito", "inprivate", "private browsing"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sorv_lib
