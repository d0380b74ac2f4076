/*
 * Checks percent encoding, decoding and the query-value lookup against fixed input and expected
 * output pairs.
 */
#include "net/percent.h"

#include <gtest/gtest.h>

using sorv_lib::percent_decode;
using sorv_lib::percent_encode;
using sorv_lib::query_value;

TEST(Percent, EncodesAllButTheUnreservedBytesAndDecodesBack) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f+ü"), "a%20b%2Fc%3Fd%3De%26f%2B%C3%BC");
  // The explicit length keeps the NUL byte, so this case shows that NUL is encoded as "%00".
  EXPECT_EQ(percent_encode(std::string_view("\0x", 2)), "%00x");
  // Decoding keeps "+" as it is and copies malformed escapes such as "%zz" or a trailing "%"
  // through unchanged; hex digits are read in either case.
  EXPECT_EQ(percent_decode("a%20b%2Fc%3fd+e%zz%"), "a b/c?d+e%zz%");
  EXPECT_EQ(percent_decode(""), "");
}

TEST(Percent, QueryValuesAreTheFirstOfTheirNameFormDecoded) {
  const struct {
    const char* target;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"/cb/s?access_token=a.b.c&refresh_token=r", "access_token", "a.b.c"},
      {"/cb/s?access_token=a.b.c&refresh_token=r", "refresh_token", "r"},
      {"/cb/s?x=1&x=2", "x", "1"},
      {"/cb/s?t=a=b=c", "t", "a=b=c"},  // a raw "=" in a value stays part of it
      {"/cb/s?t=a+b%2Bc%3D", "t", "a b+c="},
      {"/cb/s?a%5Fb=1", "a_b", "1"},
      {"/cb/s?flag&t=", "flag", ""},
      {"/cb/s?t=", "t", ""},
      {"/cb/s?other=1", "t", std::nullopt},
      {"/cb/s", "t", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unlike percent_decode, query_value turns "+" into a space and decodes names too; a bare name
    // gives an empty string and an absent one nullopt.
    EXPECT_EQ(query_value(c.target, c.name), c.value) << c.target << " " << c.name;
  }
}
