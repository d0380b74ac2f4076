/*
 * Text helpers built on ICU's UTF-8 macros and root-locale case mapping and on OpenSSL's base64
 * block calls, with no shared state. Counting words, repairing invalid UTF-8 and decoding to
 * UTF-32 all walk the text through for_each_utf8_char, so each invalid sequence is read as one
 * U+FFFD in the same way. utf8_fit_utf16 decodes to UTF-32, cuts, and encodes back through
 * utf32_to_utf8.
 */
#include "ground/text.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sorv_lib {

// The front scan stops at the first invalid sequence or non-space. The back scan uses U8_PREV
// bounded by `begin`, so it never steps into the kept start. Example: "  a " gives begin 2 and end
// 3, so the result is "a".
std::string trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// A word is counted on each change from white space to non-space: "a  b" gives 2. An invalid
// sequence reads as U+FFFD, which is not white space, so it belongs to a word.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for_each_utf8_char(text, [&](char32_t c, std::string_view) {
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(c));
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

std::string unicode_lowercase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An empty or all-blank text gives an empty view. The result points into `text`, which must
// outlive it. Example: "  ab\n" gives begin 2 and end 3, so the result is "ab".
std::string_view trim_ascii_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

// Only A–Z are folded; bytes from 0x80 up must match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t end = 0;
  // U8_FWD_1 moves over one character, and an invalid sequence also counts as one. A count of 0
  // gives an empty text.
  for (std::size_t n = 0; n < count && end < len; ++n) U8_FWD_1(s, end, len);
  return std::string(text.substr(0, static_cast<size_t>(end)));
}

std::string utf8_lossy(std::string_view bytes) {
  // Nearly every text is valid: copied whole up to its first bad sequence, and only the rest
  // is read character by character.
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  int32_t valid_end = 0;
  // The first pass only finds where the valid start ends; nothing is copied while it scans.
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) break;
    valid_end = i;
  }
  std::string out(bytes.substr(0, static_cast<size_t>(valid_end)));
  if (valid_end == len) return out;
  out.reserve(bytes.size());
  for_each_utf8_char(bytes.substr(static_cast<size_t>(valid_end)),
                     [&](char32_t, std::string_view raw) { out += raw; });
  return out;
}

std::u32string utf8_to_utf32(std::string_view bytes) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count bounds the output length.
  out.reserve(bytes.size());
  for_each_utf8_char(bytes, [&](char32_t c, std::string_view) { out += c; });
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // U8_APPEND_UNSAFE expects a valid scalar value, so surrogates and values past U+10FFFF are
    // replaced before it runs.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string utf8_fit_utf16(std::string_view text, std::size_t units) {
  std::u32string chars = utf8_to_utf32(text);
  std::size_t used = 0;
  std::size_t keep = 0;
  // The loop stops at the first character that does not fit, even when a later one-unit character
  // would. Example with 3 units and "a😀b": a uses 1 unit, 😀 brings the total to 3, and b would
  // make 4, so the result is "a😀".
  for (; keep < chars.size(); ++keep) {
    const std::size_t n = chars[keep] > 0xFFFF ? 2 : 1;
    if (used + n > units) break;
    used += n;
  }
  chars.resize(keep);
  return utf32_to_utf8(chars);
}

std::string uuid_v4_text(const unsigned char (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    unsigned char b = bytes[i];
    // Example: 0xFF becomes 0x4F at byte 6 and 0xBF at byte 8. The dashes come before bytes 4, 6,
    // 8 and 10, giving 8-4-4-4-12 hex digits, 36 characters.
    if (i == 6) b = static_cast<unsigned char>((b & 0x0F) | 0x40);  // version 4
    if (i == 8) b = static_cast<unsigned char>((b & 0x3F) | 0x80);  // RFC 4122 variant
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  const auto last = text.find_last_not_of('/');
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string base64_encode(std::string_view bytes) {
  // The output is 4 characters per started group of 3 bytes: 5 bytes give 8 characters. It is then
  // cut to the count OpenSSL returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // OpenSSL skips white space around the text and reads "=" inside it as zero bits: both
  // are refused here, so only the two alphabets pass.
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
  // Any "=" left after the trailing ones are stripped fails this check.
  if (text.find_first_not_of(kDigits) != std::string_view::npos) return std::nullopt;
  // One leftover character carries only 6 bits, less than one byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Example: "QUI" needs 1 "=", so "QUI=" decodes to 3 bytes, and dropping 1 leaves 2.
  const size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // The padding comes back as zero bytes.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace sorv_lib
