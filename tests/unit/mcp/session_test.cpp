/*
 * Tests a whole MCP session over string streams. serve() joins JSON-RPC lines into one input, runs
 * serve_mcp_session with a router that has no store, parses every output line, and returns the
 * answers with the session's failure text. The tests cover protocol version negotiation, what is
 * answered before initialize, the error codes for malformed or unknown messages, and the tool
 * table's schemas and argument decoding.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace mcp = sorv_lib::mcp;
using mcp::ojson;

namespace {

// failure is nullopt when the session ended normally. answers are in the order they were written.
struct Run {
  std::optional<std::string> failure;
  std::vector<ojson> answers;
};

// Serves the lines to a handler without a store; every output line must be JSON-RPC.
Run serve(const std::vector<std::string>& lines) {
  // With no store and a settings path that does not exist, only the protocol and the tool table
  // can be tested. The account text is passed with spaces and capitals to show that it is not
  // normalised.
  auto handler = mcp::build_tool_router(nullptr, "/nonexistent/settings.json", " Ann@Example.com ");
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  Run run;
  run.failure = mcp::serve_mcp_session(handler, in, out);
  std::istringstream written(out.str());
  std::string line;
  // ojson::parse throws on any line that is not JSON, failing the test, so every written line must
  // be a whole JSON-RPC message.
  while (std::getline(written, line)) {
    auto msg = ojson::parse(line);
    EXPECT_EQ(msg["jsonrpc"], "2.0") << line;
    run.answers.push_back(std::move(msg));
  }
  return run;
}

std::string initialize(const std::string& version, int id = 1) {
  return ojson{{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", version},
                 {"capabilities", ojson::object()},
                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
      .dump();
}

// A valid per-request _meta: protocolVersion as a string and clientCapabilities as an object. The
// second request in BeforeInitialize differs only in giving the capabilities as an array.
const std::string kMetaOk =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

}  // namespace

// Known versions are echoed back. An unknown version such as "2030-01-01" is answered with
// "2025-11-25". Every reply declares only the tools capability.
TEST(SessionTest, NegotiatesTheProtocolVersion) {
  const struct {
    std::string asked, answered;
  } cases[] = {{"2025-06-18", "2025-06-18"},
               {"2024-11-05", "2024-11-05"},
               {"2026-07-28", "2026-07-28"},
               {"2030-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    auto run = serve({initialize(c.asked)});
    EXPECT_EQ(run.failure, std::nullopt);
    ASSERT_EQ(run.answers.size(), 1u);
    const auto& result = run.answers[0]["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered);
    EXPECT_EQ(result["capabilities"], ojson::parse(R"({"tools":{}})"));
    EXPECT_EQ(result["serverInfo"]["name"], "sorvanel");
    EXPECT_EQ(result["serverInfo"]["version"], "1.47.0");
    EXPECT_EQ(result["serverInfo"]["icons"].size(), 2u);
    // The account exactly as read, spaces and capitals kept.
    EXPECT_NE(result["instructions"].get<std::string>().find("account ( Ann@Example.com )"),
              std::string::npos);
  }
}

// Ping needs no handshake and gets an empty result object. Input that ends before initialize ends
// the session with a failure naming the initialize request.
TEST(SessionTest, BeforeInitialize) {
  // Ping is answered, then the input ends before the handshake: a handshake failure.
  auto run = serve({R"({"jsonrpc":"2.0","id":"p","method":"ping"})"});
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(run.answers[0]["id"], "p");
  EXPECT_EQ(run.answers[0]["result"], ojson::object());
  EXPECT_EQ(run.failure, "MCP handshake failed: connection closed: initialize request");

  // Without _meta, or with a malformed one: refused with the keys that are wrong.
  run = serve(
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":[]}}})",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":)" + kMetaOk + "}}",
       initialize("2025-11-25", 5)});
  ASSERT_EQ(run.answers.size(), 4u);
  EXPECT_EQ(run.answers[0]["error"]["code"], -32602);
  EXPECT_EQ(run.answers[0]["error"]["message"],
            "request _meta is missing or has malformed required fields: "
            "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ(run.answers[1]["error"]["message"],
            "request _meta is missing or has malformed required fields: "
            "io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ(run.answers[2]["result"]["tools"].size(), 14u);
  EXPECT_EQ(run.answers[3]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(run.failure, std::nullopt);
}

// Nine lines give eight answers because the initialized notification is not answered. After the
// initialize reply come: -32700 parse error with a null id, -32600 invalid request for the array,
// -32601 for the unknown method, and -32602 for an unknown tool, a missing argument and a 5.5 id.
// The final ping shows that the session is still alive.
TEST(SessionTest, MalformedAndUnknownMessagesKeepTheSessionAlive) {
  auto run = serve(
      {initialize("2025-11-25"), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "{not json", R"([1,2])", R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"get_dictation"}})",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"get_dictation","arguments":{"dictation_id":5.5}}})",
       R"({"jsonrpc":"2.0","id":13,"method":"ping"})"});
  EXPECT_EQ(run.failure, std::nullopt);
  ASSERT_EQ(run.answers.size(), 8u);
  EXPECT_EQ(run.answers[1]["error"]["code"], -32700);
  EXPECT_TRUE(run.answers[1]["id"].is_null());
  EXPECT_EQ(run.answers[2]["error"]["code"], -32600);
  EXPECT_EQ(run.answers[3]["error"]["code"], -32601);
  EXPECT_EQ(run.answers[4]["error"], ojson::parse(R"({"code":-32602,"message":"tool not found"})"));
  EXPECT_EQ(run.answers[5]["error"]["message"],
            "failed to deserialize parameters: missing field `dictation_id`");
  EXPECT_EQ(run.answers[6]["error"]["code"], -32602);
  EXPECT_EQ(run.answers[7]["id"], 13);
}

// Each of the 14 tools has no title or outputSchema, and exactly five annotations with
// openWorldHint false. Tools taking the same arguments share one schema, and an argument-less tool
// has an empty properties object.
TEST(ToolTableTest, EntriesSchemasAndAnnotations) {
  auto handler = mcp::build_tool_router(nullptr, "settings.json", "a@b.c");
  auto list = mcp::list_tools(handler)["tools"];
  ASSERT_EQ(list.size(), 14u);
  std::map<std::string, ojson> by_name;
  for (const auto& t : list) {
    EXPECT_FALSE(t.contains("title"));
    EXPECT_FALSE(t.contains("outputSchema"));
    EXPECT_EQ(t["annotations"].size(), 5u);
    EXPECT_EQ(t["annotations"]["openWorldHint"], false);
    by_name[t["name"]] = t;
  }
  EXPECT_EQ(by_name["get_snippets"]["inputSchema"], by_name["get_vocabulary"]["inputSchema"]);
  EXPECT_EQ(by_name["delete_dictation"]["inputSchema"],
            by_name["restore_dictation"]["inputSchema"]);
  EXPECT_EQ(by_name["get_formatting_settings"]["inputSchema"],
            ojson::parse(R"({"type":"object","properties":{}})"));
  // Adding terms is marked destructive and not idempotent. Its item type is referenced through
  // $defs rather than inlined.
  const auto& add = by_name["add_vocabulary_terms"];
  EXPECT_EQ(add["annotations"]["destructiveHint"], true);
  EXPECT_EQ(add["annotations"]["idempotentHint"], false);
  EXPECT_EQ(add["inputSchema"]["properties"]["terms"]["items"]["$ref"], "#/$defs/NewTerm");
  EXPECT_TRUE(add["inputSchema"]["$defs"].contains("NewTerm"));
  // search_dictations has only optional arguments, so its schema has no required list, title or
  // $defs.
  EXPECT_FALSE(by_name["search_dictations"]["inputSchema"].contains("$defs"));
  EXPECT_FALSE(by_name["search_dictations"]["inputSchema"].contains("required"));
  EXPECT_FALSE(by_name["search_dictations"]["inputSchema"].contains("title"));
  EXPECT_EQ(by_name["get_dictation"]["inputSchema"]["required"], ojson::array({"dictation_id"}));
}

TEST(ToolTableTest, ArgumentDecoding) {
  auto handler = mcp::build_tool_router(nullptr, "settings.json", "a@b.c");
  // Finds the tool's entry by name and runs its own argument decoder. The entry is dereferenced
  // unchecked, so each case must name an existing tool.
  auto decode = [&](const char* tool, const char* args) {
    ojson params{{"name", tool}, {"arguments", ojson::parse(args)}};
    const mcp::ToolEntry* entry = nullptr;
    for (const auto& t : handler.tools) {
      if (t.name == tool) entry = &t;
    }
    return mcp::decode_arguments(*entry->args, params["arguments"]);
  };
  const struct {
    const char* tool;
    const char* args;
    const char* error;  // null: accepted
  } cases[] = {
      {"search_dictations", R"({"limit":null,"extra":1})", nullptr},
      {"search_dictations", R"({"limit":-1})",
       "failed to deserialize parameters: invalid value: integer `-1`, expected u32"},
      {"search_dictations", R"({"limit":4294967296})",
       "failed to deserialize parameters: invalid value: integer `4294967296`, expected u32"},
      {"search_dictations", R"({"query":5})",
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {"get_dictation", R"({"dictation_id":"5"})",
       "failed to deserialize parameters: invalid type: string \"5\", expected i64"},
      {"get_dictation", R"({"dictation_id":9223372036854775808})",
       "failed to deserialize parameters: invalid value: integer `9223372036854775808`, expected "
       "i64"},
      {"get_dictation", R"({"dictation_id":-9223372036854775808})", nullptr},
      {"add_vocabulary_terms", R"({"terms":[{"term":"a"}]})",
       "failed to deserialize parameters: missing field `replacement`"},
      {"add_snippet", R"({"trigger":"a","expansion":null})",
       "failed to deserialize parameters: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.tool, c.args);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.args;
    } else {
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}
