/*
 * Tests json_reader. describe gives one wording for each JSON value type, the same for json and
 * ordered_json, and invalid_type builds on it. The member readers return either the value or an
 * error string that names the missing field or describes the value found.
 */
#include "ground/json_reader.h"

#include <gtest/gtest.h>

namespace json_reader = sorv_lib::json_reader;
using nlohmann::json;
using nlohmann::ordered_json;

// Every reader of ours names a wrong value the same way, whichever JSON type holds it.
TEST(JsonReader, OneWordingForEveryUnexpectedValue) {
  const struct {
    const char* text;
    const char* described;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"5.0", "floating point `5.0`"},
      {"1.5e300", "floating point `1.5e+300`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_reader::describe(json::parse(c.text)), c.described) << c.text;
    EXPECT_EQ(json_reader::describe(ordered_json::parse(c.text)), c.described) << c.text;
  }
  EXPECT_EQ(json_reader::invalid_type(json(5), "a string"),
            "invalid type: integer `5`, expected a string");
}

TEST(JsonReader, MembersReadTheirTypesOrSayWhy) {
  const json doc = json::parse(
      R"({"s":"x","n":null,"i":-3,"big":9223372036854775808,"f":1.5,"list":["a","b"],"mixed":["a",1]})");
  EXPECT_EQ(json_reader::required_string(doc, "s").value(), "x");
  EXPECT_EQ(json_reader::required_string(doc, "absent").error(), "missing field `absent`");
  EXPECT_EQ(json_reader::nullable_string(doc, "n").value(), std::nullopt);
  EXPECT_EQ(json_reader::nullable_i64(doc, "i").value(), -3);
  EXPECT_EQ(json_reader::nullable_i64(doc, "absent").value(), std::nullopt);
  // 9223372036854775808 is 2^63, one more than the largest i64, so this is a value error, not a
  // type error.
  EXPECT_EQ(json_reader::required_i64(doc, "big").error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json_reader::required_i64(doc, "f").error(),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(json_reader::nullable_string_list(doc, "list").value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_reader::nullable_string_list(doc, "mixed").error(),
            "invalid type: integer `1`, expected a string");
  // For nullable readers only null or a missing member give nullopt; a value of the wrong type is
  // still a type error.
  EXPECT_EQ(json_reader::nullable_string_list(doc, "s").error(),
            "invalid type: string \"x\", expected a sequence");
}
