#include "mcp/jsonrpc.h"

#include <istream>
#include <ostream>

namespace sorv_lib::mcp {

namespace {

bool valid_id(const ojson& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

}  // namespace

std::expected<Incoming, BadMessage> parse_message(std::string_view line) {
  auto doc = ojson::parse(line, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(BadMessage{{kParseError, "Parse error"}, nullptr});
  }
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
  if (has_id && id.is_null()) return invalid(nullptr);

  Incoming msg;
  if (auto method = doc.find("method"); method != doc.end()) {
    if (!method->is_string()) return invalid(id);
    msg.method = method->get<std::string>();
    msg.kind = has_id ? Incoming::Kind::Request : Incoming::Kind::Notification;
    if (auto params = doc.find("params"); params != doc.end()) {
      if (!params->is_object() && !params->is_array() && !params->is_null()) return invalid(id);
      msg.params = std::move(*params);
    }
    msg.id = std::move(id);
    return msg;
  }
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
  out << message.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
  out.flush();
  return static_cast<bool>(out);
}

std::optional<std::string> read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace sorv_lib::mcp
