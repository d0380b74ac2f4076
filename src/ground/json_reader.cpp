/*
 * Parses text into nlohmann::json while a parse callback refuses duplicate keys and over-deep
 * nesting, then reads members with typed helpers that return the value or a message. The required_
 * helpers go through required_member and the nullable_ ones through nullable_member. Every type
 * error is built by invalid_type from describe_any, so a caller sees the same wording whichever
 * helper failed. The usual order is parse, then object, then the member readers.
 */
#include "ground/json_reader.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

namespace sorv_lib::json_reader {

namespace {

// Arrays and objects both count as levels, so the sixty-fifth open bracket of either kind refuses
// the text.
constexpr std::size_t kMaxDepth = 64;

// Thrown from inside the parse callback to abandon the parse; only parse catches it and turns it
// into its message.
struct Refused {
  std::string message;
};

// A template so that the plain and the ordered JSON types get the same wording.
template <typename AnyJson>
std::string describe_any(const AnyJson& value) {
  switch (value.type()) {
    case AnyJson::value_t::null:
      return "null";
    case AnyJson::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case AnyJson::value_t::number_integer:
      return fmt::format("integer `{}`", value.template get<std::int64_t>());
    case AnyJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.template get<std::uint64_t>());
    case AnyJson::value_t::number_float: {
      // A whole number still reads as a fraction ("5.0").
      const double d = value.template get<double>();
      std::string text = AnyJson(d).dump();
      // When the dump has no point and no exponent, ".0" is added; a non-finite value keeps its
      // dump as it is.
      if (text.find_first_of(".eE") == std::string::npos && std::isfinite(d)) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case AnyJson::value_t::string:
      // The string is shown with its quotes, and invalid UTF-8 becomes U+FFFD, so building an
      // error message cannot throw.
      return fmt::format("string {}",
                         value.dump(-1, ' ', false, AnyJson::error_handler_t::replace));
    case AnyJson::value_t::array:
      return "sequence";
    case AnyJson::value_t::object:
      return "map";
    case AnyJson::value_t::binary:
      return "byte array";
    case AnyJson::value_t::discarded:
      break;
  }
  return "unknown value";
}

}  // namespace

std::string describe(const Json& value) {
  return describe_any(value);
}
std::string describe(const nlohmann::ordered_json& value) {
  return describe_any(value);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_integer(std::string_view digits, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", digits, expected);
}

Read<Json> parse(std::string_view text) {
  // One set of keys per open object; a key seen twice in the same object refuses the text.
  std::vector<std::set<std::string>> open;
  std::size_t depth = 0;
  // The callback returns true for every event, so nothing is discarded; a refusal happens only by
  // throwing Refused.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      // An object opens its own key set and then, falling through, counts as a level. So
      // {"a":{"a":1}} passes, while {"a":1,"a":2} throws at the second key.
      case Json::parse_event_t::object_start:
        open.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        if (++depth > kMaxDepth) throw Refused{"nesting deeper than 64 levels"};
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        [[fallthrough]];
      case Json::parse_event_t::array_end:
        if (depth > 0) --depth;
        break;
      case Json::parse_event_t::key:
        // At a key event `parsed` holds the key text; insert reports false when the innermost open
        // object already has that key.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          throw Refused{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
        }
        break;
      default:
        break;
    }
    return true;
  };
  // Syntax errors and trailing text arrive as library exceptions and are returned as their what()
  // text.
  try {
    return Json::parse(text, watch);
  } catch (const Refused& r) {
    return std::unexpected(r.message);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Returns the address of `value` itself, so the pointer is valid only while `value` lives.
Read<const Json*> object(const Json& value, std::string_view record) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  }
  return &value;
}

// Only absence fails here: a present null is returned, so required_string on null reports "invalid
// type: null, expected a string".
Read<const Json*> required_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field(key));
  return &*it;
}

const Json* nullable_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Read<std::string> required_string(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_string()) return std::unexpected(invalid_type(**member, "a string"));
  return (*member)->get<std::string>();
}

Read<std::optional<std::string>> nullable_string(const Json& object, std::string_view key) {
  const Json* member = nullable_member(object, key);
  if (!member) return std::optional<std::string>();
  if (!member->is_string()) return std::unexpected(invalid_type(*member, "a string"));
  return std::optional<std::string>(member->get<std::string>());
}

Read<std::int64_t> required_i64(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  const Json& v = **member;
  // The library stores non-negative integers as unsigned, so this branch sees only negative
  // numbers.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For example, 9223372036854775808 is one past INT64_MAX and gives "invalid value: integer
    // `9223372036854775808`, expected i64"; 5.0 gives an invalid type.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::unexpected(invalid_integer(std::to_string(u), "i64"));
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Read<std::optional<std::int64_t>> nullable_i64(const Json& object, std::string_view key) {
  // The key is looked up twice: once to tell null or missing from present, then again through
  // required_i64.
  if (!nullable_member(object, key)) return std::optional<std::int64_t>();
  auto value = required_i64(object, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

Read<std::uint64_t> required_u64(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  const Json& v = **member;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // A signed integer here is always negative, so -1 gives "invalid value: integer `-1`, expected
    // u64".
    return std::unexpected(invalid_integer(std::to_string(v.get<std::int64_t>()), "u64"));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

Read<std::optional<std::uint64_t>> nullable_u64(const Json& object, std::string_view key) {
  if (!nullable_member(object, key)) return std::optional<std::uint64_t>();
  auto value = required_u64(object, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>(*value);
}

Read<bool> required_bool(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_boolean()) return std::unexpected(invalid_type(**member, "a boolean"));
  return (*member)->get<bool>();
}

Read<bool> defaulted_bool(const Json& object, std::string_view key, bool fallback) {
  // A present null is passed on to required_bool and fails as "invalid type: null, expected a
  // boolean".
  if (!object.contains(key)) return fallback;
  return required_bool(object, key);
}

Read<const Json*> required_array(const Json& object, std::string_view key) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_array()) return std::unexpected(invalid_type(**member, "a sequence"));
  return *member;
}

Read<std::optional<std::vector<std::string>>> nullable_string_list(const Json& object,
                                                                   std::string_view key) {
  const Json* member = nullable_member(object, key);
  if (!member) return std::optional<std::vector<std::string>>();
  // An empty array gives an empty list, not none. The first element that is not a string fails the
  // whole list.
  if (!member->is_array()) return std::unexpected(invalid_type(*member, "a sequence"));
  std::vector<std::string> out;
  out.reserve(member->size());
  for (const auto& item : *member) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace sorv_lib::json_reader
