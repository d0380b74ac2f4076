/*
 * Reads and writes JSON-RPC 2.0 messages, one per line. read_line takes a capped line from the
 * stream, parse_message sorts it into request, notification or response or gives the error and id
 * to answer with, and make_result and make_error build the answers that write_message prints.
 */
#include "mcp/jsonrpc.h"

#include <istream>
#include <ostream>
#include <streambuf>

#include "ground/untrusted_json.h"

namespace sorv_lib::mcp {

namespace {

// Strings and integers only; fractions, booleans, objects and arrays are not ids.
bool valid_id(const ojson& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

}  // namespace

std::expected<Incoming, BadMessage> parse_message(std::string_view line) {
  auto parsed = parse_untrusted_ordered_json(line);
  if (!parsed) {
    return std::unexpected(
        BadMessage{{kParseError, "Parse error: " + parsed.error().text()}, nullptr});
  }
  ojson& doc = *parsed;
  auto invalid = [](ojson id) {
    return std::unexpected(BadMessage{{kInvalidRequest, "Invalid Request"}, std::move(id)});
  };
  if (!doc.is_object()) return invalid(nullptr);
  ojson id = nullptr;
  bool has_id = false;
  if (auto it = doc.find("id"); it != doc.end()) {
    has_id = true;
    if (valid_id(*it)) id = *it;
  }
  auto version = doc.find("jsonrpc");
  if (version == doc.end() || *version != "2.0") return invalid(id);
  // An id that was sent but is null or of an invalid kind makes the message invalid, answered with
  // a null id.
  if (has_id && id.is_null()) return invalid(nullptr);

  Incoming msg;
  if (auto method = doc.find("method"); method != doc.end()) {
    if (!method->is_string()) return invalid(id);
    msg.method = method->get<std::string>();
    // Whether an id was sent decides request or notification.
    msg.kind = has_id ? Incoming::Kind::Request : Incoming::Kind::Notification;
    if (auto params = doc.find("params"); params != doc.end()) {
      if (!params->is_object() && !params->is_array() && !params->is_null()) return invalid(id);
      msg.params = std::move(*params);
    }
    msg.id = std::move(id);
    return msg;
  }
  // A message without a method is a response only with an id and a result or error member.
  if (has_id && (doc.contains("result") || doc.contains("error"))) {
    msg.kind = Incoming::Kind::Response;
    msg.id = std::move(id);
    return msg;
  }
  return invalid(id);
}

ojson make_result(const ojson& id, ojson result) {
  ojson out = ojson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

ojson make_error(const ojson& id, const RpcError& error) {
  ojson out = ojson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = ojson{{"code", error.code}, {"message", error.message}};
  return out;
}

bool write_message(std::ostream& out, const ojson& message) {
  // An indent of -1 gives compact one-line output; invalid UTF-8 is replaced instead of throwing.
  out << message.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
  out.flush();
  return static_cast<bool>(out);
}

std::optional<Line> read_line(std::istream& in, std::size_t max_bytes) {
  std::streambuf* buf = in.rdbuf();
  Line line;
  bool any = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // End of input before any byte yields none and sets eofbit; after some bytes, the
      // unterminated last line is returned.
      if (!any) {
        in.setstate(std::ios::eofbit);
        return std::nullopt;
      }
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.too_long) continue;
    // With max_bytes 4, "abcde\n" stores "abcd", then "e" sets too_long and empties the text; the
    // rest up to the newline is skipped.
    if (line.text.size() >= max_bytes) {
      line.too_long = true;
      std::string().swap(line.text);  // give the memory back at once
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

}  // namespace sorv_lib::mcp
