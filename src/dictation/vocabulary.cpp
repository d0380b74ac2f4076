/*
 * Applies dictionary and snippet replacements to dictated text. replace_whole_words converts the
 * text to UTF-32 and scans it once, left to right. It matches the term, in lower case, only where
 * the characters on both sides are not word characters. It copies the replacement in, with its
 * first character in upper case when the matched text began with a capital. apply_vocabulary runs
 * every dictionary row and then every snippet row from the store through replace_whole_words in
 * turn, then records a use for each snippet that changed the text.
 */
#include "dictation/vocabulary.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

#include "ground/text.h"
#include "store/queries.h"

namespace sorv_lib {

namespace {

// Alphabetic, or of a numeric general category.
bool is_alphanumeric(char32_t c) {
  // Any alphabetic character, or one in a decimal, letter or other number category, belongs to a
  // word. Spaces, punctuation and symbols end a word.
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(ch)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool all_ascii(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char32_t ascii_lower(char32_t c) {
  // Only A to Z change. That is enough because this is used only when both the span and the term
  // are all ASCII.
  return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}

// Whether the span lower-cases to `lower_term`. ASCII spans against an ASCII term are
// compared directly; anything else goes through the full Unicode mapping.
bool lower_equals(std::u32string_view span, std::u32string_view lower_term, bool term_ascii) {
  // The fast path also needs equal lengths. Any other span is turned back into UTF-8 and
  // lower-cased in full.
  if (term_ascii && span.size() == lower_term.size() && all_ascii(span)) {
    for (std::size_t i = 0; i < span.size(); ++i) {
      if (ascii_lower(span[i]) != lower_term[i]) return false;
    }
    return true;
  }
  return utf8_to_utf32(unicode_lowercase(utf32_to_utf8(span))) == lower_term;
}

// The replacement with its first character in upper case (the mapping may give several).
std::u32string capitalised(std::u32string_view replacement) {
  icu::UnicodeString first;
  // front() needs a non-empty replacement; the only caller checks rep.empty() first.
  first.append(static_cast<UChar32>(replacement.front()));
  first.toUpper(icu::Locale::getRoot());
  std::u32string out;
  // Upper-casing one character can give several, such as 'ß' giving "SS" in the root locale, so
  // the UTF-16 result is walked code point by code point.
  for (int32_t i = 0; i < first.length();) {
    const UChar32 c = first.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  out.append(replacement.substr(1));
  return out;
}

}  // namespace

std::string replace_whole_words(std::string_view text, std::string_view term,
                                std::string_view replacement) {
  if (term.empty()) return std::string(text);
  // The term is lower-cased once. n, the span length compared at each position, is the original
  // term's length in code points.
  const std::u32string lower_term = utf8_to_utf32(unicode_lowercase(term));
  const bool term_ascii = all_ascii(lower_term);
  const std::size_t n = utf8_to_utf32(term).size();
  const std::u32string c = utf8_to_utf32(text);
  const std::u32string rep = utf8_to_utf32(replacement);
  const std::size_t m = c.size();

  std::u32string out;
  out.reserve(m);
  std::size_t j = 0;
  while (j < m) {
    // For the term "cat" in "concat cat.", the "cat" inside "concat" is rejected because 'n' comes
    // before it. The last "cat" matches because a space comes before it and '.' after it.
    const bool starts = (j == 0 || !is_alphanumeric(c[j - 1])) && j + n <= m;
    if (starts && (j + n == m || !is_alphanumeric(c[j + n])) &&
        lower_equals(std::u32string_view(c).substr(j, n), lower_term, term_ascii)) {
      // Only the first character of the match decides: "Cat" and "CAT" both give a capitalised
      // replacement, "cAT" does not. The rest of rep is kept as written.
      if (is_uppercase(c[j]) && !rep.empty()) {
        out += capitalised(rep);
      } else {
        out += rep;
      }
      j += n;
      continue;
    }
    out.push_back(c[j]);
    ++j;
  }
  return utf32_to_utf8(out);
}

std::string apply_vocabulary(HistoryStore& store, std::string text) {
  // Because each entry works on the output of the last, a later term can match text that an
  // earlier replacement inserted.
  if (auto entries = dictionary_rows(store)) {
    for (const auto& entry : *entries) {
      text = replace_whole_words(text, entry.term, entry.replacement);
    }
  }
  // Ids are gathered while replacing and counted only after every snippet has run.
  std::vector<int64_t> used;
  if (auto snippets = snippet_rows(store)) {
    for (const auto& snippet : *snippets) {
      std::string expanded = replace_whole_words(text, snippet.trigger, snippet.expansion);
      // A use is detected by comparing the whole strings. A snippet whose expansion equals the
      // matched text leaves the text unchanged and so gets no use.
      if (expanded != text) used.push_back(snippet.id);
      text = std::move(expanded);
    }
  }
  // One use per take, however often the trigger matched; failures are skipped.
  for (int64_t id : used) (void)bump_snippet_uses(store, id);
  return text;
}

}  // namespace sorv_lib
