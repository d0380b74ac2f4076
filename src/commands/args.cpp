/*
 * Turns JSON argument values into typed values and builds the failure texts commands report. Each
 * decoder checks the JSON kind before reading, so a wrong kind yields an invalid_type message
 * rather than a library exception, and the integer decoders also check range. CommandArgs::lookup
 * feeds required and optional, and their decode failures are wrapped by invalid_args together with
 * the command and the key.
 */
#include "commands/args.h"

#include <limits>

#include <fmt/format.h>

namespace sorv_lib::commands {

std::expected<std::string, std::string> ArgDecoder<std::string>::decode(
    const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> ArgDecoder<bool>::decode(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::int64_t, std::string> ArgDecoder<std::int64_t>::decode(
    const nlohmann::json& value) {
  // Non-negative integers are held unsigned, so values up to 2^64-1 land here: 9223372036854775807
  // passes, while 9223372036854775808 fails with the range text.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(json_reader::invalid_integer(std::to_string(u), "i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  // Signed-stored integers always fit; floats such as 5.0 are not integers and fall through to the
  // type error.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::uint32_t, std::string> ArgDecoder<std::uint32_t>::decode(
    const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // 4294967295 passes; 4294967296 fails with the range text, not a type error.
    if (u > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(json_reader::invalid_integer(std::to_string(u), "u32"));
    }
    return static_cast<std::uint32_t>(u);
  }
  if (value.is_number_integer()) {
    // Only negative numbers reach here (the reader stores non-negative ones as unsigned).
    return std::unexpected(
        json_reader::invalid_integer(std::to_string(value.get<std::int64_t>()), "u32"));
  }
  return std::unexpected(invalid_type(value, "u32"));
}

std::expected<double, std::string> ArgDecoder<double>::decode(const nlohmann::json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<std::size_t, std::string> decode_enum_index(const nlohmann::json& value,
                                                          std::span<const std::string_view> names) {
  // With names a and b, the input c gives: unknown variant `c`, expected one of `a`, `b`. With no
  // names, every input fails.
  auto unknown = [&](const std::string& name) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
      list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, list);
  };
  auto find = [&](const std::string& name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown(name));
  };

  if (value.is_string()) return find(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(fmt::format(
          "invalid value: map with {} keys, expected a map with a single key", value.size()));
    }
    auto it = value.begin();
    auto index = find(it.key());
    if (!index) return index;
    // The name is checked before its value, so {"zz": 1} reports the unknown name, not the
    // non-null value.
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(value, "an enum variant name"));
}

AppError invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return AppError::other(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

Result<const nlohmann::json*> CommandArgs::lookup(std::string_view key) const {
  // A byte payload fails every lookup, even of an absent key, so optional arguments fail too.
  if (bytes_payload_) {
    return fail(invalid_args(
        command_, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  }
  // A non-object counts as empty: required reports the key missing, and optional reports it not
  // given.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return &*it;
}

std::string CommandArgs::fmt_missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

}  // namespace sorv_lib::commands
