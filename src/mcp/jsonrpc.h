// JSON-RPC 2.0 messages as the MCP standard-input/output transport carries them: one JSON
// object per line in each direction. Knows nothing about MCP methods or tools.
#pragma once

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorv_lib::mcp {

using ojson = nlohmann::ordered_json;

// The standard error codes used here.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// An error answer: a JSON-RPC code and its message (no data).
struct RpcError {
  int code = kInternalError;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

template <typename T>
using RpcResult = std::expected<T, RpcError>;

inline std::unexpected<RpcError> rpc_fail(int code, std::string message) {
  return std::unexpected<RpcError>(RpcError{code, std::move(message)});
}

// One message read from the peer.
struct Incoming {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  ojson id;            // requests and responses
  std::string method;  // requests and notifications
  ojson params;        // absent params is null
};

// Reads one line. A line that is not JSON, or nests deeper or holds a wider object than
// untrusted JSON may, is a parse error; JSON that is not a JSON-RPC 2.0 message is an invalid
// request (with the id when one could be read, else null).
struct BadMessage {
  RpcError error;
  ojson id;
};
std::expected<Incoming, BadMessage> parse_message(std::string_view line);

ojson make_result(const ojson& id, ojson result);
ojson make_error(const ojson& id, const RpcError& error);

// Writes one message as a single line and flushes, so the peer sees it at once. Text that
// is not valid UTF-8 is replaced rather than refused. False when the stream failed.
bool write_message(std::ostream& out, const ojson& message);

// The longest message line taken from the peer.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// One line from the peer without its line end (a trailing CR is dropped as well). A line
// longer than the cap is read to its end and dropped as it goes: only the fact is kept.
struct Line {
  std::string text;
  bool too_long = false;
};
// The next line; none at the end of input.
std::optional<Line> read_line(std::istream& in, std::size_t max_bytes = kMaxLineBytes);

}  // namespace sorv_lib::mcp
