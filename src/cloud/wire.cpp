/*
 * Implements the strict reader: `parse` runs the JSON library's parser with a callback that counts
 * nesting and keeps one key set per open object, aborting through a private exception whose text
 * becomes the error, while the library's own parse errors become their `what()` text. The member
 * readers then work on an already parsed object: they find one key through `required_member` or
 * `nullable_member`, check its kind, and build the failure text with `missing`, `wrong` and
 * `describe`. No state outlives a call, so every function can be used from any thread.
 */
#include "cloud/wire.h"

#include <set>

#include <fmt/format.h>

namespace sorv_lib::cloud::wire {

namespace {

// Counts arrays and objects together; the refusal message in `parse` spells out 64, so the two
// must change together.
constexpr std::size_t kMaxDepth = 64;

// Thrown from inside the parser callback to stop the parse; it does not derive from the library's
// exception, so `parse` catches it separately and keeps its own message.
struct Refused {
  std::string message;
};

std::string missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string wrong(std::string_view key, const Json& value, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, describe(value), expected);
}

}  // namespace

// Signed and unsigned integers share one wording, because the caller's expectation, not the
// storage, decides whether the value fits.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number with a fraction or an exponent";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value of another kind";
  }
}

Read<Json> parse(std::string_view text) {
  // One set of keys per open object; a key seen twice in the same object refuses the text.
  std::vector<std::set<std::string>> open;
  std::size_t depth = 0;
  // The callback only observes: it returns true for every event, so the parsed value is never
  // pruned.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        // Depth starts at 0, so the first open bracket makes it 1; a 65th nested array or object
        // raises it to 65 and is refused, while 64 levels parse.
        if (++depth > kMaxDepth) throw Refused{"nesting deeper than 64 levels"};
        break;
      case Json::parse_event_t::object_end:
        // The guards keep an unbalanced event from popping an empty stack or wrapping `depth`
        // below zero.
        if (!open.empty()) open.pop_back();
        [[fallthrough]];
      case Json::parse_event_t::array_end:
        if (depth > 0) --depth;
        break;
      case Json::parse_event_t::key:
        // Each object has its own set, so {"a":1,"a":2} is refused as duplicate field `a`, while
        // {"a":{"a":1}} passes because the inner `a` lands in a new set.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          throw Refused{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text, watch);
  } catch (const Refused& r) {
    return std::unexpected(r.message);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Answers the same address it was given; `record` appears only in the error text.
Read<const Json*> object(const Json& value, std::string_view record) {
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", describe(value), record));
  }
  return &value;
}

Read<const Json*> required_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing(key));
  return &*it;
}

// Absent and null both give nullptr, so callers cannot tell them apart.
const Json* nullable_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Read<std::string> required_string(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_string()) return std::unexpected(wrong(key, **member, "a string"));
  return (*member)->get<std::string>();
}

Read<std::optional<std::string>> nullable_string(const Json& object, std::string_view key) {
  const Json* member = nullable_member(object, key);
  if (!member) return std::optional<std::string>();
  if (!member->is_string()) return std::unexpected(wrong(key, *member, "a string or null"));
  return std::optional<std::string>(member->get<std::string>());
}

Read<std::int64_t> required_i64(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  const Json& v = **member;
  // Non-negative literals arrive as unsigned values, so only negatives take this first branch;
  // 2^63 (9223372036854775808) exceeds INT64_MAX and is refused as out of range.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::unexpected(fmt::format("integer `{}` for `{}` is out of range for i64", u, key));
  }
  return std::unexpected(wrong(key, v, "an integer (i64)"));
}

Read<std::uint64_t> required_u64(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  const Json& v = **member;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed integer here is always negative, because non-negative literals are stored as
  // unsigned; 1.0 is neither, so it fails as a number with a fraction.
  if (v.is_number_integer()) {
    return std::unexpected(
        fmt::format("integer `{}` for `{}` is negative, expected u64", v.get<std::int64_t>(), key));
  }
  return std::unexpected(wrong(key, v, "an integer (u64)"));
}

Read<std::optional<std::uint64_t>> nullable_u64(const Json& object, std::string_view key) {
  if (!nullable_member(object, key)) return std::optional<std::uint64_t>();
  // Looks the key up a second time, but only after it was shown to be present and not null.
  auto value = required_u64(object, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>(*value);
}

Read<bool> required_bool(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_boolean()) return std::unexpected(wrong(key, **member, "a boolean"));
  return (*member)->get<bool>();
}

Read<bool> defaulted_bool(const Json& object, std::string_view key, bool fallback) {
  if (!object.contains(key)) return fallback;
  return required_bool(object, key);
}

// The returned pointer points into `object` and is valid only while that value lives.
Read<const Json*> required_array(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_array()) return std::unexpected(wrong(key, **member, "an array"));
  return *member;
}

}  // namespace sorv_lib::cloud::wire
