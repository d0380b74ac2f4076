// Reading the backend's JSON answers into records, strictly: the whole text is one JSON value
// (white space around it allowed), no object names a key twice, nesting is bounded, and each
// member has the declared type (an integer member takes no fraction or exponent and must fit
// its range). Keys a record does not name are ignored. The error text is the reader's
// message, which the callers put into their own wording. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorv_lib::cloud::wire {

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

// How the reader names an unexpected value: "null", "a string", "a number with a fraction"...
std::string describe(const Json& value);

}  // namespace sorv_lib::cloud::wire

// In a function answering std::expected<T, std::string>: reads `expr` (a wire::Read) into a new
// variable `out`, or returns its error.
#define SORV_WIRE_READ(out, expr)                              \
  auto out##_read = (expr);                                    \
  if (!out##_read) return std::unexpected(out##_read.error()); \
  auto out = std::move(*out##_read)
