// Small text helpers shared by the core: Unicode-aware trimming and lower-casing (ICU),
// ASCII case comparison, base64 (OpenSSL) and URL trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace sorv_lib {

// Removes leading and trailing Unicode White_Space characters. Invalid UTF-8 is left as is.
std::string trim_unicode(std::string_view text);
// The number of words: maximal runs of characters that are not Unicode White_Space.
std::size_t count_words(std::string_view text);
// Full Unicode lower-casing (root locale), e.g. "ÄBC" -> "äbc", "İ" -> "i̇".
std::string unicode_lowercase(std::string_view text);
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
// Removes leading and trailing ASCII blanks (space, tab, CR, LF, FF, VT).
std::string_view trim_ascii_blanks(std::string_view text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// Calls `on_char(code_point, bytes)` for each character of a UTF-8 text, with the bytes it
// was read from; an invalid sequence counts as one U+FFFD, with the bytes of U+FFFD.
template <typename OnChar>
void for_each_utf8_char(std::string_view text, OnChar&& on_char) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      on_char(char32_t{0xFFFD}, std::string_view("\xEF\xBF\xBD"));
    } else {
      on_char(static_cast<char32_t>(c),
              text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The code points of a UTF-8 text, each invalid sequence read as U+FFFD.
std::u32string utf8_to_utf32(std::string_view bytes);
// UTF-8 of code points; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string utf32_to_utf8(std::u32string_view text);
// The longest start of a UTF-8 text, whole characters, that takes at most `units` UTF-16
// units (a character beyond U+FFFF takes two). Invalid UTF-8 is replaced by U+FFFD.
std::string utf8_fit_utf16(std::string_view text, std::size_t units);
// The first `count` characters (code points) of a UTF-8 text; the whole text when shorter.
std::string utf8_prefix(std::string_view text, std::size_t count);

// 16 bytes as the text of a version 4 UUID of the RFC 4122 variant: lower-case
// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", with the version and variant bits set.
std::string uuid_v4_text(const unsigned char (&bytes)[16]);

// The text without its trailing "/" characters (all of them): "https://x//" -> "https://x".
std::string_view trim_trailing_slashes(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard or URL-safe alphabet, padding optional. None on any other character (white space
// included) and on a length no byte count can give.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace sorv_lib
