// JSON from outside: nesting and width refused while parsing, everything else read as the
// library reads it (key order, the last of two equal keys, error messages).
#include <string>

#include <gtest/gtest.h>

#include "ground/untrusted_json.h"

namespace {

using sorv_lib::JsonLimits;
using sorv_lib::parse_untrusted_json;
using sorv_lib::parse_untrusted_ordered_json;

// With the default brackets, nested(128) gives arrays 128 levels deep.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Builds depth objects nested inside one another, each with one key "a", and the innermost value
// is 1.
std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The keys k0, k1, … are all different, so no duplicate shrinks the object below the count asked
// for.
std::string object_of(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// Arrays have no width limit, only objects have a key limit; this builds a wide array to show
// that.
std::string array_of(size_t items) {
  std::string text = "[";
  for (size_t i = 0; i < items; ++i) text += i ? ",0" : "0";
  return text + "]";
}

TEST(UntrustedJsonTest, LimitsAreRefusedWhileParsing) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // 128 levels and 10000 keys are accepted, one more is refused. The 70,000 unclosed brackets are
  // refused for depth before the parser reaches the end of the input. Syntax errors carry the
  // library's message after a "parse error at line, column" prefix.
  const Row rows[] = {
      {"arrays at the bound", nested(128), ""},
      {"arrays one deeper", nested(129), "nesting deeper than 128 levels"},
      {"objects at the bound", nested_objects(128), ""},
      {"objects one deeper", nested_objects(129), "nesting deeper than 128 levels"},
      {"70,000 brackets", nested(70000), "nesting deeper than 128 levels"},
      {"70,000 unclosed brackets", std::string(70000, '['), "nesting deeper than 128 levels"},
      {"keys at the bound", object_of(10000), ""},
      {"one key more", object_of(10001), "an object with more than 10000 keys"},
      {"100,000 keys", object_of(100000), "an object with more than 10000 keys"},
      {"a long array is no wide object", array_of(200000), ""},
      {"syntax error", "{\"a\": }",
       "parse error at line 1, column 7: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
      {"trailing text", "{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: '{} x'; expected end of input"},
  };
  for (const auto& row : rows) {
    auto plain = parse_untrusted_json(row.text);
    auto ordered = parse_untrusted_ordered_json(row.text);
    // An accepted row must parse in both the plain and the ordered form.
    if (row.error.empty()) {
      EXPECT_TRUE(plain) << row.name << ": " << plain.error().text();
      EXPECT_TRUE(ordered) << row.name << ": " << ordered.error().text();
      continue;
    }
    ASSERT_FALSE(plain) << row.name;
    ASSERT_FALSE(ordered) << row.name;
    EXPECT_EQ(plain.error().text(), row.error) << row.name;
    EXPECT_EQ(ordered.error().text(), row.error) << row.name;
    // Limit errors and syntax errors both have kind Other.
    EXPECT_EQ(plain.error().kind(), sorv_lib::AppError::Kind::Other);
  }
}

TEST(UntrustedJsonTest, ValuesComeOutAsTheLibraryReadsThem) {
  const std::string text =
      R"( {"z": 1, "a": [true, null, -2, 18446744073709551615, 1.5, "é"], "z": {"x": "last"}} )";
  // The duplicated key z keeps the position where it first appears and the value it has last.
  auto ordered = parse_untrusted_ordered_json(text);
  ASSERT_TRUE(ordered) << ordered.error().text();
  EXPECT_EQ(*ordered, nlohmann::ordered_json::parse(text));
  // The first position of a key given twice, the value of its last occurrence.
  EXPECT_EQ(ordered->dump(),
            R"({"z":{"x":"last"},"a":[true,null,-2,18446744073709551615,1.5,"é"]})");

  auto plain = parse_untrusted_json(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, nlohmann::json::parse(text));

  // A scalar at the top level is accepted; no object or array is required.
  for (const char* scalar : {"3", "\"x\"", "null", "-0.25"}) {
    EXPECT_EQ(parse_untrusted_json(scalar), nlohmann::json::parse(scalar)) << scalar;
  }
}

TEST(UntrustedJsonTest, DuplicateOutermostKeysCanBeRefused) {
  JsonLimits strict;
  strict.refuse_duplicate_top_keys = true;
  // With strict limits, a key repeated in the outermost object is refused, and the error names
  // that key.
  auto twice = parse_untrusted_json(R"({"a": 1, "b": 2, "a": 3})", strict);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `a`");
  // Inner objects keep the library's rule.
  auto inner = parse_untrusted_ordered_json(R"({"a": {"b": 1, "b": 2}})", strict);
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["a"]["b"], 2);
  // Tighter limits for callers that need them.
  JsonLimits small;
  // {"a":[1]} is two levels deep (object, array) and is accepted. [[1]] inside it makes three,
  // which is refused, and a second key exceeds max_object_keys of 1.
  small.max_depth = 2;
  small.max_object_keys = 1;
  EXPECT_TRUE(parse_untrusted_json(R"({"a": [1]})", small));
  EXPECT_FALSE(parse_untrusted_json(R"({"a": [[1]]})", small));
  EXPECT_FALSE(parse_untrusted_json(R"({"a": 1, "b": 2})", small));
}

}  // namespace
