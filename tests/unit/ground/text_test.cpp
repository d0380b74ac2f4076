#include <gtest/gtest.h>

#include "ground/text.h"

TEST(TextTest, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(sorv_lib::trim_unicode("  a b \t\n"), "a b");
  EXPECT_EQ(sorv_lib::trim_unicode("\u00a0\u2003x\u3000"),
            "x");                                           // no-break, em and ideographic spaces
  EXPECT_EQ(sorv_lib::trim_unicode(" \u200b "), "\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(sorv_lib::trim_unicode("   "), "");
}

TEST(TextTest, FullUnicodeLowercase) {
  EXPECT_EQ(sorv_lib::unicode_lowercase("ÄÖÜ@Example.COM"), "äöü@example.com");
  EXPECT_EQ(sorv_lib::unicode_lowercase("ΣΑΣ"), "σας");  // final sigma
  EXPECT_EQ(sorv_lib::ascii_lowercase("ÄB"), "Äb");
}

TEST(TextTest, Base64RoundTripBothAlphabets) {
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
  EXPECT_FALSE(sorv_lib::base64_decode("ab$d"));
  EXPECT_FALSE(sorv_lib::base64_decode("a"));
}

TEST(TextTest, Utf8LossyReplacesOnlyInvalidSequences) {
  EXPECT_EQ(sorv_lib::utf8_lossy("plain ÄÖ"), "plain ÄÖ");
  EXPECT_EQ(sorv_lib::utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(sorv_lib::utf8_lossy("\xe2\x82"), "\uFFFD");  // truncated sequence
}
