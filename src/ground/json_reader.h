// Reading JSON into records, strictly: the whole text is one JSON value (white space around it
// allowed), no object names a key twice, nesting is bounded, and each member has the declared
// type (an integer member takes no fraction or exponent and must fit its range). Keys a record
// does not name are ignored. The error text is the reader's message ("missing field `id`",
// "invalid type: integer `5`, expected a string"), the one wording every reader of ours uses;
// the callers put it into their own. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorv_lib::json_reader {

using Json = nlohmann::json;
template <typename T>
using Read = std::expected<T, std::string>;

// The text as one JSON value.
Read<Json> parse(std::string_view text);

// `value` must be an object; what a record of this name expects otherwise.
Read<const Json*> object(const Json& value, std::string_view record);

// Members of an object. `required_*` fail when the key is missing; `optional_*` read a
// missing key as none; `nullable_*` also read null as none. Wrong types always fail.
Read<std::string> required_string(const Json& object, std::string_view key);
Read<std::optional<std::string>> nullable_string(const Json& object, std::string_view key);
Read<std::int64_t> required_i64(const Json& object, std::string_view key);
Read<std::optional<std::int64_t>> nullable_i64(const Json& object, std::string_view key);
Read<std::uint64_t> required_u64(const Json& object, std::string_view key);
Read<std::optional<std::uint64_t>> nullable_u64(const Json& object, std::string_view key);
Read<bool> required_bool(const Json& object, std::string_view key);
// A missing key reads as `fallback`; null is a wrong type.
Read<bool> defaulted_bool(const Json& object, std::string_view key, bool fallback);
// The member itself; fails when missing.
Read<const Json*> required_member(const Json& object, std::string_view key);
// The member, or none when missing or null.
const Json* nullable_member(const Json& object, std::string_view key);
// An array member; fails when missing, null or not an array.
Read<const Json*> required_array(const Json& object, std::string_view key);
// An array of strings, or none when missing or null.
Read<std::optional<std::vector<std::string>>> nullable_string_list(const Json& object,
                                                                   std::string_view key);

// How the reader names an unexpected value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
std::string describe(const nlohmann::ordered_json& value);

// The reader's messages, for readers that walk a value themselves.
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected);
// "invalid value: integer `{n}`, expected {expected}" for an integer outside the type's range.
std::string invalid_integer(std::string_view digits, std::string_view expected);

}  // namespace sorv_lib::json_reader

// In a function answering std::expected<T, std::string>: reads `expr` (a json_reader::Read)
// into a new variable `out`, or returns its error.
#define SORV_JSON_READ(out, expr)                              \
  auto out##_read = (expr);                                    \
  if (!out##_read) return std::unexpected(out##_read.error()); \
  auto out = std::move(*out##_read)
