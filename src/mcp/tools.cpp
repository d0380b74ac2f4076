/*
 * Holds the static table of MCP tools, each row pairing a name, annotation flags and an argument
 * record with a body function. build_tool_router copies the rows into the handler in table order.
 * list_tools reports them, making each argument schema on first use through a per-type cache.
 * call_tool finds a tool by name, checks its arguments with decode_arguments (field by field via
 * check_field), runs the body and wraps the text it returns. The opt_text, opt_u32 and
 * required_i64 readers expect arguments that have already passed decode_arguments.
 */
#include "mcp/tools.h"

#include <limits>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "ground/json_reader.h"
#include "mcp/tool_bodies.h"

namespace sorv_lib::mcp {

namespace {

// Shared by the search and recent-listing records, so both describe the language filter the same
// way.
constexpr const char* kLanguageDescription =
    "Language to filter by. Sorvanel records the detected language as an\nEnglish name such as "
    "\"english\" or \"spanish\"; an ISO code like \"en\"\nor \"es\" is accepted too.";

// The fully qualified name becomes the schema title, which input_schema later erases.
// decode_arguments uses only the part after the last ':' in messages, for example "struct
// SearchArgs".
const ArgType kSearchArgs{
    "sorv_lib::mcp::tools::SearchArgs",
    {{"query", FieldKind::OptionalText,
      "Text to look for. Matched as a case-insensitive substring against both\nthe polished "
      "result and the raw transcript, so a word Sorvanel\nmis-transcribed still finds the "
      "dictation it appeared in."},
     {"from_date", FieldKind::OptionalText,
      "Earliest date to include, as YYYY-MM-DD or an RFC3339 timestamp."},
     {"to_date", FieldKind::OptionalText,
      "Latest date to include, as YYYY-MM-DD or an RFC3339 timestamp."},
     {"language", FieldKind::OptionalText, kLanguageDescription},
     {"window_title_contains", FieldKind::OptionalText,
      "Substring of the title of the window that was focused when the\ndictation was pasted, "
      "such as \"Slack\" or \"Gmail\"."},
     {"limit", FieldKind::OptionalU32,
      "Maximum dictations to return. Defaults to 20, capped at 100."}}};

const ArgType kGetDictationArgs{
    "sorv_lib::mcp::tools::GetDictationArgs",
    {{"dictation_id", FieldKind::RequiredI64,
      "The id of the dictation, as returned by the other dictation tools."}}};

const ArgType kListRecentArgs{"sorv_lib::mcp::tools::ListRecentArgs",
                              {{"limit", FieldKind::OptionalU32,
                                "Maximum dictations to return. Defaults to 20, capped at 100."},
                               {"language", FieldKind::OptionalText, kLanguageDescription}}};

const ArgType kCorrectionsArgs{"sorv_lib::mcp::tools::CorrectionsArgs",
                               {{"limit", FieldKind::OptionalU32,
                                 "Maximum corrections to return. Defaults to 20, capped at 100."}}};

const ArgType kStatsArgs{
    "sorv_lib::mcp::tools::StatsArgs",
    {{"from_date", FieldKind::OptionalText,
      "Start of the window, as YYYY-MM-DD or an RFC3339 timestamp. Defaults\nto 30 days ago."},
     {"to_date", FieldKind::OptionalText,
      "End of the window, as YYYY-MM-DD or an RFC3339 timestamp. Defaults to\nnow."}}};

const ArgType kVocabularyArgs{"sorv_lib::mcp::tools::VocabularyArgs",
                              {{"search", FieldKind::OptionalText,
                                "Optional case-insensitive substring to filter terms by."}}};

// Used only inside the NewTerm definition that generate_schema adds for a NewTermList field.
constexpr const char* kNewTermTermDescription =
    "The wording Sorvanel currently produces for this word — the mistake to\ncorrect, for "
    "example \"meto prolol\".";
constexpr const char* kNewTermReplacementDescription =
    "The wording it should produce instead, for example \"metoprolol\". This\nis also the "
    "spelling sent to the speech-to-text step as a hint.";

const ArgType kAddTermsArgs{
    "sorv_lib::mcp::tools::AddTermsArgs",
    {{"terms", FieldKind::NewTermList,
      "The terms to add. Pass the whole batch in one call; existing terms are\nskipped rather "
      "than duplicated."}}};

const ArgType kRemoveTermArgs{"sorv_lib::mcp::tools::RemoveTermArgs",
                              {{"term_id", FieldKind::RequiredI64,
                                "The id of the dictionary term, as returned by get_vocabulary."}}};

const ArgType kAddSnippetArgs{
    "sorv_lib::mcp::tools::AddSnippetArgs",
    {{"trigger", FieldKind::RequiredText, "The phrase the user will say to trigger the expansion."},
     {"expansion", FieldKind::RequiredText,
      "The text Sorvanel writes when it hears the trigger."}}};

const ArgType kRemoveSnippetArgs{"sorv_lib::mcp::tools::RemoveSnippetArgs",
                                 {{"snippet_id", FieldKind::RequiredI64,
                                   "The id of the snippet, as returned by get_snippets."}}};

const ArgType kDeleteDictationArgs{
    "sorv_lib::mcp::tools::DeleteDictationArgs",
    {{"dictation_id", FieldKind::RequiredI64,
      "The id of the dictation, as returned by the dictation tools."}}};

// The three flags become the readOnly, destructive and idempotent hints in tools/list. A null args
// pointer means the tool takes no arguments.
struct ToolRow {
  const char* name;
  const char* title;
  bool read_only, destructive, idempotent;
  const ArgType* args;
  ToolBody body;
  const char* description;
};

// Row order is the order of tools/list. get_snippets reuses kVocabularyArgs, restore_dictation
// reuses kDeleteDictationArgs, and get_formatting_settings has no argument record, so its body
// receives an empty object.
const ToolRow kTools[] = {
    {"search_dictations", "Search dictations", true, false, true, &kSearchArgs, search_dictations,
     "Search this user's Sorvanel voice-dictation history on this computer. Filters by text, date "
     "range, detected language (recorded as an English name such as \"english\" or \"spanish\"), "
     "and the title of the window that was focused when the dictation was pasted. Returns the "
     "matching dictations, newest first."},
    {"get_dictation", "Get a dictation", true, false, true, &kGetDictationArgs, get_dictation,
     "Retrieve one dictation from this user's Sorvanel history by its id, including the raw "
     "transcript, the cleaned-up text that was pasted, and the user's own correction if they "
     "edited the result."},
    {"list_recent_dictations", "List recent dictations", true, false, true, &kListRecentArgs,
     list_recent_dictations,
     "List this user's most recent Sorvanel dictations on this computer, newest first, "
     "optionally limited to one detected language (recorded as an English name such as "
     "\"english\" or \"spanish\")."},
    {"get_corrections", "Get user corrections", true, false, true, &kCorrectionsArgs,
     get_corrections,
     "List dictations this user corrected by hand after Sorvanel produced them, pairing what "
     "Sorvanel wrote with what the user changed it to. These pairs show which words and phrases "
     "Sorvanel gets wrong for this user."},
    {"get_dictation_stats", "Get dictation statistics", true, false, true, &kStatsArgs,
     get_dictation_stats,
     "Summarise this user's Sorvanel dictation activity over a date range: totals, the split by "
     "detected language, a per-day trend, words per minute, and current streak."},
    {"get_vocabulary", "Get custom dictionary", true, false, true, &kVocabularyArgs, get_vocabulary,
     "List the custom dictionary terms this user has saved in Sorvanel. Each entry maps a phrase "
     "Sorvanel tends to mishear to the wording the user wants instead."},
    {"get_snippets", "Get snippets", true, false, true, &kVocabularyArgs, get_snippets,
     "List this user's Sorvanel snippets — trigger phrases they can say that Sorvanel expands "
     "into longer saved text — with how often each has been used."},
    {"get_formatting_settings", "Get formatting settings", true, false, true, nullptr,
     get_formatting_settings,
     "Report how this user has configured Sorvanel's transcript cleanup: formatting mode, "
     "filler-word removal, self-correction handling, tone and intent settings, dictation "
     "language, and enabled specialty term packs."},
    {"add_vocabulary_terms", "Add dictionary terms", false, true, false, &kAddTermsArgs,
     add_vocabulary_terms,
     "Add terms to this user's Sorvanel custom dictionary in one batch. Each term maps a wording "
     "Sorvanel currently produces to the wording it should produce instead. Terms already saved "
     "are skipped. Once synced, the corrected spelling is also given to the speech-to-text step "
     "as a hint, so the mistake is less likely to recur."},
    {"remove_vocabulary_term", "Remove a dictionary term", false, true, true, &kRemoveTermArgs,
     remove_vocabulary_term,
     "Remove one term from this user's Sorvanel custom dictionary by its id."},
    {"add_snippet", "Add a snippet", false, true, false, &kAddSnippetArgs, add_snippet,
     "Save a Sorvanel snippet: a trigger phrase the user can say that Sorvanel replaces with a "
     "longer piece of saved text."},
    {"remove_snippet", "Remove a snippet", false, true, true, &kRemoveSnippetArgs, remove_snippet,
     "Remove one Sorvanel snippet by its id."},
    {"delete_dictation", "Delete a dictation", false, true, true, &kDeleteDictationArgs,
     delete_dictation,
     "Hide one dictation from this user's Sorvanel history. The text stays recoverable on this "
     "computer and the user's activity totals are unchanged; only the transcript stops being "
     "listed."},
    {"restore_dictation", "Restore a deleted dictation", false, true, true, &kDeleteDictationArgs,
     restore_dictation,
     "Put a previously deleted dictation back into this user's Sorvanel history, using the id it "
     "was deleted by."},
};

// The optional kinds allow null through a two-entry type array. NewTermList points into $defs,
// which generate_schema adds only when such a field exists.
ojson field_schema(const FieldSpec& f) {
  ojson s = ojson::object();
  s["description"] = f.description;
  switch (f.kind) {
    case FieldKind::OptionalText:
      s["type"] = ojson::array({"string", "null"});
      break;
    case FieldKind::OptionalU32:
      s["type"] = ojson::array({"integer", "null"});
      s["format"] = "uint32";
      s["minimum"] = 0;
      break;
    case FieldKind::RequiredI64:
      s["type"] = "integer";
      s["format"] = "int64";
      break;
    case FieldKind::RequiredText:
      s["type"] = "string";
      break;
    case FieldKind::NewTermList:
      s["type"] = "array";
      s["items"] = ojson{{"$ref", "#/$defs/NewTerm"}};
      break;
  }
  return s;
}

// A field is required exactly when its kind is not one of the two Optional kinds.
bool is_required(FieldKind kind) {
  return kind == FieldKind::RequiredI64 || kind == FieldKind::RequiredText ||
         kind == FieldKind::NewTermList;
}

// Builds the schema of a record type the way a draft 2020-12 generator lays it out.
ojson generate_schema(const ArgType& type) {
  ojson root = ojson::object();
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  root["title"] = type.name;
  root["type"] = "object";
  ojson props = ojson::object();
  ojson required = ojson::array();
  // This flag keeps $defs out of schemas that have no term list. Only kAddTermsArgs sets it.
  bool needs_new_term = false;
  for (const auto& f : type.fields) {
    props[f.name] = field_schema(f);
    if (is_required(f.kind)) required.push_back(f.name);
    if (f.kind == FieldKind::NewTermList) needs_new_term = true;
  }
  root["properties"] = std::move(props);
  // The required key is left out when it would be empty, as for kVocabularyArgs, whose single
  // field is optional.
  if (!required.empty()) root["required"] = std::move(required);
  if (needs_new_term) {
    ojson term = ojson::object();
    term["type"] = "object";
    term["properties"] =
        ojson{{"term", ojson{{"description", kNewTermTermDescription}, {"type", "string"}}},
              {"replacement",
               ojson{{"description", kNewTermReplacementDescription}, {"type", "string"}}}};
    term["required"] = ojson::array({"term", "replacement"});
    root["$defs"] = ojson{{"NewTerm", std::move(term)}};
  }
  return root;
}

// MCP requires every input schema to be an object schema; a type that is not one is a bug.
void check_root_type(const ArgType& type, const ojson& schema) {
  std::string reason;
  auto it = schema.find("type");
  if (it == schema.end()) {
    reason = fmt::format(
        "Schema is missing 'type' field. The MCP protocol requires {} to have root type "
        "'object'.",
        type.name);
  } else if (!it->is_string()) {
    reason = fmt::format("Schema 'type' field has unexpected format: {}. Expected \"object\".",
                         it->dump());
  } else if (*it != "object") {
    reason =
        fmt::format("The MCP protocol requires tool {} to have root type 'object', but found '{}'.",
                    type.name, it->get<std::string>());
  }
  // Any of the three cases throws std::logic_error naming the type, instead of answering with an
  // RPC error.
  if (!reason.empty()) {
    throw std::logic_error(fmt::format("Invalid input schema for `{}`: {}", type.name, reason));
  }
}

using json_reader::invalid_type;

// Whether an integer value (signed or unsigned in the JSON library) lies in [lo, hi].
bool in_range(const ojson& v, int64_t lo, uint64_t hi) {
  // Unsigned values are non-negative, so only the upper bound is checked. Example: 4294967296
  // against the u32 maximum fails. A signed value must reach lo, and a negative one also passes
  // the upper test, so -1 fails when lo is 0 but passes for i64.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= hi;
  const int64_t n = v.get<int64_t>();
  return n >= lo && (n < 0 || static_cast<uint64_t>(n) <= hi);
}

// Returns the reason text for a bad value, or nullopt when it fits. A non-integer such as 1.5 or
// "3" for u32 reports a wrong type. An integer out of range reports an invalid integer instead.
// For term lists, each item must be an object with string term and replacement; extra keys pass,
// and an empty array passes here.
std::optional<std::string> check_field(const FieldSpec& f, const ojson& v) {
  auto wrong = [&](const char* expected) { return invalid_type(v, expected); };
  switch (f.kind) {
    case FieldKind::OptionalText:
      if (v.is_null() || v.is_string()) return std::nullopt;
      return wrong("a string");
    case FieldKind::RequiredText:
      if (v.is_string()) return std::nullopt;
      return wrong("a string");
    case FieldKind::OptionalU32:
      if (v.is_null()) return std::nullopt;
      if (!v.is_number_integer()) return wrong("u32");
      if (in_range(v, 0, std::numeric_limits<uint32_t>::max())) return std::nullopt;
      return json_reader::invalid_integer(v.dump(), "u32");
    case FieldKind::RequiredI64:
      if (!v.is_number_integer()) return wrong("i64");
      if (in_range(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return json_reader::invalid_integer(v.dump(), "i64");
    case FieldKind::NewTermList:
      if (!v.is_array()) return wrong("a sequence");
      for (const auto& item : v) {
        if (!item.is_object()) return invalid_type(item, "struct NewTerm");
        for (const char* key : {"term", "replacement"}) {
          auto it = item.find(key);
          if (it == item.end()) return json_reader::missing_field(key);
          if (!it->is_string()) return invalid_type(*it, "a string");
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Used for tools whose args pointer is null.
const ojson& no_arguments_schema() {
  static const ojson schema = ojson{{"type", "object"}, {"properties", ojson::object()}};
  return schema;
}

}  // namespace

// The cache is keyed by the ArgType address, so rows sharing a record also share one schema
// object. A failing check throws before anything is cached.
std::shared_ptr<const ojson> input_schema(const ArgType& type) {
  // Generated once per type; only touched from the server's thread.
  static std::map<const ArgType*, std::shared_ptr<const ojson>> cache;
  if (auto it = cache.find(&type); it != cache.end()) return it->second;
  ojson schema = generate_schema(type);
  check_root_type(type, schema);
  // Title and description are removed only after the root check has used the schema.
  schema.erase("title");
  schema.erase("description");
  auto shared = std::make_shared<const ojson>(std::move(schema));
  cache.emplace(&type, shared);
  return shared;
}

// Returns the same object, unknown keys included, or an invalid-params error. The prefix "failed
// to deserialize parameters: " is added to every reason.
RpcResult<ojson> decode_arguments(const ArgType& type, ojson arguments) {
  auto refuse = [](const std::string& reason) {
    return rpc_fail(kInvalidParams, fmt::format("failed to deserialize parameters: {}", reason));
  };
  // Null or absent arguments count as an empty object, so a record with only optional fields
  // accepts a call without arguments.
  ojson args = arguments.is_null() ? ojson::object() : std::move(arguments);
  if (!args.is_object()) {
    const std::string_view full(type.name);
    // Example: "sorv_lib::mcp::tools::SearchArgs" gives rfind(':') on the colon before
    // "SearchArgs", so the message expects "struct SearchArgs".
    return refuse(invalid_type(args, fmt::format("struct {}", full.substr(full.rfind(':') + 1))));
  }
  for (const auto& f : type.fields) {
    auto it = args.find(f.name);
    if (it == args.end()) {
      // A missing optional field is skipped. A required field present as null reaches check_field
      // and fails there as a wrong type, not as a missing field.
      if (is_required(f.kind)) return refuse(json_reader::missing_field(f.name));
      continue;
    }
    if (auto reason = check_field(f, *it)) return refuse(*reason);
  }
  return args;
}

// Every row becomes one ToolEntry. open_world is false for all of them.
McpHandler build_tool_router(std::shared_ptr<HistoryStore> store,
                             std::filesystem::path settings_path, std::string account) {
  McpHandler handler;
  handler.settings_path = std::move(settings_path);
  handler.account = std::move(account);
  handler.store = std::move(store);
  for (const auto& row : kTools) {
    ToolEntry entry;
    entry.name = row.name;
    entry.description = row.description;
    entry.title = row.title;
    entry.read_only = row.read_only;
    entry.destructive = row.destructive;
    entry.idempotent = row.idempotent;
    entry.open_world = false;
    entry.args = row.args;
    entry.body = row.body;
    handler.tools.push_back(std::move(entry));
  }
  return handler;
}

ojson list_tools(const McpHandler& handler) {
  ojson tools = ojson::array();
  for (const auto& t : handler.tools) {
    ojson entry = ojson::object();
    entry["name"] = t.name;
    entry["description"] = t.description;
    // Generated on the first listing, not at start: the handshake does not need them.
    entry["inputSchema"] = t.args ? *input_schema(*t.args) : no_arguments_schema();
    entry["annotations"] = ojson{{"title", t.title},
                                 {"readOnlyHint", t.read_only},
                                 {"destructiveHint", t.destructive},
                                 {"idempotentHint", t.idempotent},
                                 {"openWorldHint", t.open_world}};
    tools.push_back(std::move(entry));
  }
  return ojson{{"tools", std::move(tools)}};
}

// Any params that are not an object, lack a string name, or name an unknown tool get -32602 "tool
// not found".
RpcResult<ojson> call_tool(McpHandler& handler, ojson params) {
  if (!params.is_object()) return rpc_fail(kInvalidParams, "tool not found");
  auto name = params.find("name");
  const ToolEntry* tool = nullptr;
  if (name != params.end() && name->is_string()) {
    for (const auto& t : handler.tools) {
      // The loop does not stop at a match, so if two entries shared a name the later one would be
      // used.
      if (t.name == name->get<std::string>()) tool = &t;
    }
  }
  if (!tool) return rpc_fail(kInvalidParams, "tool not found");
  ojson args = ojson::object();
  if (tool->args) {
    auto it = params.find("arguments");
    // A missing arguments key is passed as null, which decode_arguments treats as an empty object.
    // Tools without a record never look at arguments at all.
    auto decoded = decode_arguments(*tool->args, it == params.end() ? ojson() : std::move(*it));
    if (!decoded) return std::unexpected(decoded.error());
    args = std::move(*decoded);
  }
  auto text = tool->body(handler, args);
  // A body error is answered as a JSON-RPC error, not as a result with isError true.
  if (!text) return std::unexpected(text.error());
  return tool_text_result(std::move(*text));
}

ojson tool_text_result(std::string text) {
  ojson item = ojson::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  ojson result = ojson::object();
  result["content"] = ojson::array({std::move(item)});
  result["isError"] = false;
  return result;
}

RpcError store_error(const std::string& display_text) {
  return {kInternalError, fmt::format("Sorvanel history database error: {}", display_text)};
}

std::optional<std::string> opt_text(const ojson& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// decode_arguments has already limited the value to 0 through the u32 maximum, so reading it as
// uint64_t and narrowing keeps it whole.
std::optional<uint32_t> opt_u32(const ojson& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

// Returns 0 when the field is absent or not an integer. After decode_arguments a required field is
// always present, and values above the i64 maximum have already been refused.
int64_t required_i64(const ojson& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace sorv_lib::mcp
