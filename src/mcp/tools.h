// The MCP server's tool table: fourteen tools with descriptions, annotations and argument
// schemas (JSON Schema draft 2020-12), argument decoding and call dispatch. Built once before
// the handshake on the server's only thread and read-only afterwards (the schemas are made on
// the first tools/list, once per argument type).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"

namespace sorv_lib {
class HistoryStore;
}

namespace sorv_lib::mcp {

// How one argument field is written in JSON.
enum class FieldKind {
  OptionalText,  // text or null
  OptionalU32,   // unsigned 32-bit integer or null
  RequiredI64,   // signed 64-bit integer
  RequiredText,  // text
  NewTermList,   // list of {term, replacement}
};

struct FieldSpec {
  const char* name;
  FieldKind kind;
  const char* description;
};

// An argument record: its type name (for messages) and its fields in declaration order.
struct ArgType {
  const char* name;
  std::vector<FieldSpec> fields;
};

struct McpHandler;
// A tool body: the decoded arguments in, the text of the answer or an error out.
using ToolBody = RpcResult<std::string> (*)(McpHandler& handler, const ojson& args);

struct ToolEntry {
  std::string name;
  std::string description;
  std::string title;
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
  const ArgType* args = nullptr;  // none: the tool takes no arguments
  ToolBody body = nullptr;
};

// The server state every tool body receives.
struct McpHandler {
  std::filesystem::path settings_path;  // "settings.json" in the data folder
  std::string account;                  // the signed-in e-mail exactly as read
  std::vector<ToolEntry> tools;
  std::shared_ptr<HistoryStore> store;
};

McpHandler build_tool_router(std::shared_ptr<HistoryStore> store,
                             std::filesystem::path settings_path, std::string account);

// The input schema of an argument type (generated once per type, then shared).
std::shared_ptr<const ojson> input_schema(const ArgType& type);
// Checks the arguments against the type: the same object, or -32602 "failed to deserialize
// parameters: {reason}". Keys that are not fields are ignored; null means absent.
// The value is moved, never copied: it came from outside.
RpcResult<ojson> decode_arguments(const ArgType& type, ojson arguments);

// The `tools/list` result.
ojson list_tools(const McpHandler& handler);
// The `tools/call` result for `params` ({name, arguments}), or the error to answer.
RpcResult<ojson> call_tool(McpHandler& handler, ojson params);

// The successful answer of a tool: one text item, isError false.
ojson tool_text_result(std::string text);
// -32603 "Sorvanel history database error: {display text}".
RpcError store_error(const std::string& display_text);

// Reading decoded arguments (after decode_arguments).
std::optional<std::string> opt_text(const ojson& args, const char* name);
std::optional<uint32_t> opt_u32(const ojson& args, const char* name);
int64_t required_i64(const ojson& args, const char* name);

}  // namespace sorv_lib::mcp
