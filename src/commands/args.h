// Reading a command's named arguments from the JSON object a page sends. Every command reads
// its arguments one key at a time, in the order it declares them, and stops at the first
// failure; the failure texts are the same for every command. Holds references only: the
// call it reads from must outlive it. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ground/error.h"
#include "ground/json_reader.h"

namespace sorv_lib::commands {

// How one argument type is read from a JSON value. A specialisation provides
//   static std::expected<T, std::string> decode(const nlohmann::json& value);
// whose error is the reader's message ("invalid type: ...", "unknown variant ...").
template <typename T>
struct ArgDecoder;

using json_reader::invalid_type;

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const nlohmann::json& value);
};
// Integers: JSON integers only (a fraction such as 5.0 is refused), within the type's range.
template <>
struct ArgDecoder<std::int64_t> {
  static std::expected<std::int64_t, std::string> decode(const nlohmann::json& value);
};
template <>
struct ArgDecoder<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> decode(const nlohmann::json& value);
};
// Numbers: integers are accepted and converted.
template <>
struct ArgDecoder<double> {
  static std::expected<double, std::string> decode(const nlohmann::json& value);
};

// An enumeration read by its variant names: the name as a text, or an object with exactly
// one key naming the variant whose value is null (variants carry no data).
template <typename E>
struct EnumVariant {
  std::string_view name;
  E value;
};
std::expected<std::size_t, std::string> decode_enum_index(const nlohmann::json& value,
                                                          std::span<const std::string_view> names);

template <typename E, std::size_t N>
std::expected<E, std::string> decode_enum(const nlohmann::json& value,
                                          const EnumVariant<E> (&variants)[N]) {
  std::string_view names[N];
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  auto index = decode_enum_index(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return variants[*index].value;
}

// The "invalid args" wrapper of one argument failure.
AppError invalid_args(std::string_view command, std::string_view key, std::string_view message);

// The arguments of one call of `command`: a JSON value (normally an object), or a raw byte
// payload. A value that is not an object counts as an object without keys.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args, bool bytes_payload)
      : command_(command), args_(args), bytes_payload_(bytes_payload) {}
  CommandArgs(std::string_view, nlohmann::json&&, bool) = delete;  // would dangle

  // A required argument: absent fails with the missing-key text; null or a wrong type
  // fails with the reader's message.
  template <typename T>
  Result<T> required(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return fail(std::move(value.error()));
    if (*value == nullptr) {
      return fail(invalid_args(command_, key, fmt_missing(key)));
    }
    return decode<T>(key, **value);
  }

  // An optional argument: absent or null is not given.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return fail(std::move(value.error()));
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
    auto decoded = decode<T>(key, **value);
    if (!decoded) return fail(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  std::string_view command() const { return command_; }

 private:
  // The value under `key`, or nullptr when the key is absent; an error for a byte payload.
  Result<const nlohmann::json*> lookup(std::string_view key) const;
  std::string fmt_missing(std::string_view key) const;

  template <typename T>
  Result<T> decode(std::string_view key, const nlohmann::json& value) const {
    auto decoded = ArgDecoder<T>::decode(value);
    if (!decoded) return fail(invalid_args(command_, key, decoded.error()));
    return std::move(*decoded);
  }

  std::string_view command_;
  const nlohmann::json& args_;
  bool bytes_payload_;
};

}  // namespace sorv_lib::commands
