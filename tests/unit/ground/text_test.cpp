/*
 * Tests the text helpers: trimming and case mapping in Unicode and ASCII forms, and base64
 * decoding of both alphabets with optional padding and strict rejection. It also covers trimming
 * trailing slashes, lossy UTF-8 and UTF-32 conversion, cutting UTF-8 to a UTF-16 unit budget
 * without splitting a character, counting words on Unicode white space, and formatting 16 bytes as
 * a version 4 UUID.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "ground/text.h"

TEST(TextTest, TrimUnicodeWhiteSpace) {
  // Only the ends are trimmed: the space inside "a b" stays.
  EXPECT_EQ(sorv_lib::trim_unicode("  a b \t\n"), "a b");
  EXPECT_EQ(sorv_lib::trim_unicode("\u00a0\u2003x\u3000"),
            "x");                                           // no-break, em and ideographic spaces
  EXPECT_EQ(sorv_lib::trim_unicode(" \u200b "), "\u200b");  // zero-width space is not White_Space
  // Input made only of white space trims to the empty string.
  EXPECT_EQ(sorv_lib::trim_unicode("   "), "");
  // The ASCII trim leaves every other character alone.
  EXPECT_EQ(sorv_lib::trim_ascii_blanks("\t Ctrl \r\n"), "Ctrl");
  EXPECT_EQ(sorv_lib::trim_ascii_blanks("\u00a0x"), "\u00a0x");
  // \v and \f count among the ASCII blanks, so this input trims to nothing.
  EXPECT_EQ(sorv_lib::trim_ascii_blanks(" \v\f "), "");
}

TEST(TextTest, FullUnicodeLowercase) {
  EXPECT_EQ(sorv_lib::unicode_lowercase("ÄÖÜ@Example.COM"), "äöü@example.com");
  // Lowercasing looks at context: the capital sigma at the end of the word becomes final ς, while
  // the first one becomes σ.
  EXPECT_EQ(sorv_lib::unicode_lowercase("ΣΑΣ"), "σας");  // final sigma
  // The ASCII forms change only A–Z or a–z and leave Ä and ä as they are.
  EXPECT_EQ(sorv_lib::ascii_lowercase("ÄB"), "Äb");
  EXPECT_EQ(sorv_lib::ascii_uppercase("äb-f1"), "äB-F1");
}

TEST(TextTest, Base64RoundTripBothAlphabets) {
  // Bytes 0xfb 0xff produce '+' and '/' in the standard alphabet, so the URL-safe swap below
  // really changes the text.
  std::string bytes = "\xfb\xff\x01 hello";
  auto enc = sorv_lib::base64_encode(bytes);
  EXPECT_EQ(sorv_lib::base64_decode(enc), bytes);
  std::string url = enc;
  for (char& c : url) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!url.empty() && url.back() == '=') url.pop_back();
  EXPECT_EQ(sorv_lib::base64_decode(url), bytes);
}

TEST(TextTest, Base64Texts) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  using namespace std::string_literals;
  // A valid length modulo 4 is 0, 2 or 3 once padding is removed. "Z" and "Zm9vY" leave 1, which
  // no byte count can produce.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg=", "f"},
      {"Zg", "f"},  // padding is optional
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"AAE=", "\0\x01"s},  // zero bytes are data, not padding
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", "\xfb\xff\xbf"},  // URL-safe alphabet
      {"+_-/", "\xfb\xff\xbf"},  // both at once
      {"Z", std::nullopt},       // no byte count gives one digit
      {"Zm9vY", std::nullopt},
      {"Zg=a", std::nullopt},  // "=" only at the end
      {"Z=g=", std::nullopt},
      {" Zm9v", std::nullopt},  // no white space anywhere
      {"Zm9v\n", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"    Zm9v", std::nullopt},
      {"Zm9v.", std::nullopt},
      {"Zm9v\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorv_lib::base64_decode(c.text), c.bytes) << c.text;
    // encode is compared only with padded texts in the standard alphabet, since those are the
    // texts encode is expected to produce. "Zg=" (length 3) and the URL-safe cases are skipped.
    if (c.bytes && c.text.find_first_of("-_") == std::string::npos && (c.text.size() % 4 == 0)) {
      EXPECT_EQ(sorv_lib::base64_encode(*c.bytes), c.text);
    }
  }
}

TEST(TextTest, TrimTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com///", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"https://api.example.com", "https://api.example.com"},
      {"/", ""},
      {"", ""},
      {"/a", "/a"},
  };
  for (auto [text, trimmed] : cases) EXPECT_EQ(sorv_lib::trim_trailing_slashes(text), trimmed);
}

TEST(TextTest, Utf8LossyReplacesOnlyInvalidSequences) {
  EXPECT_EQ(sorv_lib::utf8_lossy("plain ÄÖ"), "plain ÄÖ");
  EXPECT_EQ(sorv_lib::utf8_lossy("a\xff"
                                 "b"),
            "a\uFFFD"
            "b");
  // An incomplete three-byte sequence becomes one U+FFFD, not one for each byte.
  EXPECT_EQ(sorv_lib::utf8_lossy("\xe2\x82"), "\uFFFD");  // truncated sequence
}

TEST(TextTest, CodePointsAndUtf16Fit) {
  EXPECT_EQ(sorv_lib::utf8_to_utf32("aü€👍"), U"aü€👍");
  EXPECT_EQ(sorv_lib::utf8_to_utf32("a\xff"
                                    "b"),
            U"a\uFFFDb");
  EXPECT_EQ(sorv_lib::utf32_to_utf8(U"aü€👍"), "aü€👍");
  // A surrogate and a value above U+10FFFF cannot be encoded, so each becomes U+FFFD.
  EXPECT_EQ(sorv_lib::utf32_to_utf8(std::u32string{char32_t{0xD800}, char32_t{0x110000}}),
            "\uFFFD\uFFFD");
  struct Case {
    const char* text;
    std::size_t units;
    const char* fit;
  };
  // The result is the longest prefix that fits in the given number of UTF-16 units. For "ab👍c"
  // with 3 units, a and b take 2 and the emoji would make 4, so the result is "ab". € takes one
  // unit, so one € fits in 1.
  const Case cases[] = {
      {"hello", 3, "hel"}, {"hello", 10, "hello"},
      {"ab👍c", 3, "ab"},  // the emoji takes two units: it does not fit in one
      {"ab👍c", 4, "ab👍"},  {"€€", 1, "€"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sorv_lib::utf8_fit_utf16(c.text, c.units), c.fit) << c.text;
}

TEST(TextTest, CountWordsSplitsOnAnyUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    std::size_t words;
  };
  const Case cases[] = {
      {"", 0},          {"   ", 0},
      {"one", 1},       {" one  two\tthree\n", 3},
      {"a\u00a0b", 2},  // no-break space
      {"a\u3000b", 2},  // ideographic space
      {"don't-stop", 1}, {"\xff\xfe x", 2},  // invalid bytes are part of a word
  };
  for (const auto& c : cases) EXPECT_EQ(sorv_lib::count_words(c.text), c.words) << c.text;
}

TEST(TextTest, UuidV4TextSetsVersionAndVariant) {
  const unsigned char zeros[16] = {};
  // Byte 6's high nibble is forced to 4 and byte 8's top two bits to 10. So 0x00 becomes 0x80,
  // 0xFF becomes 0xBF, 0x66 becomes 0x46, and 0x88 stays as it is. The text is lowercase hex
  // grouped 8-4-4-4-12.
  EXPECT_EQ(sorv_lib::uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
  unsigned char ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  EXPECT_EQ(sorv_lib::uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const unsigned char counting[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(sorv_lib::uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}
