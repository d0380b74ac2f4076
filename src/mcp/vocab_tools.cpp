#include <fmt/format.h>

#include "ground/text.h"
#include "mcp/framing.h"
#include "mcp/tool_bodies.h"
#include "store/queries.h"

namespace sorv_lib::mcp {

namespace {

// Keeps the rows whose first or second text contains the lower-cased search; all without one.
template <typename Row, typename First, typename Second>
std::vector<Row> filter_rows(std::vector<Row> rows, const std::optional<std::string>& search,
                             First first, Second second) {
  if (!search) return rows;
  std::vector<Row> kept;
  for (auto& row : rows) {
    if (unicode_lowercase(first(row)).find(*search) != std::string::npos ||
        unicode_lowercase(second(row)).find(*search) != std::string::npos) {
      kept.push_back(std::move(row));
    }
  }
  return kept;
}

std::optional<std::string> lowered_search(const ojson& args) {
  auto search = opt_text(args, "search");
  if (search) return unicode_lowercase(*search);
  return std::nullopt;
}

RpcResult<std::string> needs_account_sync(const char* tool) {
  return rpc_fail(kInternalError,
                  fmt::format("{} is not available in this version of Sorvanel: dictionary and "
                              "snippet changes from MCP clients need the account sync, which is "
                              "not built in yet. Nothing was changed.",
                              tool));
}

}  // namespace

RpcResult<std::string> get_vocabulary(McpHandler& h, const ojson& args) {
  const auto search = lowered_search(args);
  auto rows = dictionary_rows(*h.store);
  if (!rows) return std::unexpected(store_error(fmt_app_error(rows.error())));
  auto kept = filter_rows(
      std::move(*rows), search, [](const DictEntry& d) -> const std::string& { return d.term; },
      [](const DictEntry& d) -> const std::string& { return d.replacement; });
  if (kept.empty()) {
    if (!search) return std::string("This account has no custom dictionary terms saved.");
    return fmt::format("No dictionary terms match \"{}\".", *search);
  }
  std::string out(kDataPreamble);
  out += fmt::format("\n\n{} dictionary term(s):\n", kept.size());
  for (const auto& d : kept) {
    out += '\n';
    out += format_vocab_block("term", d.id, "spoken as", d.term, "written as", d.replacement);
    out += '\n';
  }
  return out;
}

RpcResult<std::string> get_snippets(McpHandler& h, const ojson& args) {
  const auto search = lowered_search(args);
  auto rows = snippet_rows(*h.store);
  if (!rows) return std::unexpected(store_error(fmt_app_error(rows.error())));
  auto kept = filter_rows(
      std::move(*rows), search, [](const Snippet& s) -> const std::string& { return s.trigger; },
      [](const Snippet& s) -> const std::string& { return s.expansion; });
  if (kept.empty()) {
    if (!search) return std::string("This account has no snippets saved.");
    return fmt::format("No snippets match \"{}\".", *search);
  }
  std::vector<std::string> blocks;
  blocks.reserve(kept.size());
  for (const auto& s : kept) {
    blocks.push_back(format_vocab_block("snippet", s.id,
                                        fmt::format("trigger (used {} time(s))", s.uses), s.trigger,
                                        "expands to", s.expansion));
  }
  return format_budgeted_list(kSnippetList, blocks, false);
}

RpcResult<std::string> add_vocabulary_terms(McpHandler&, const ojson&) {
  return needs_account_sync("add_vocabulary_terms");
}
RpcResult<std::string> remove_vocabulary_term(McpHandler&, const ojson&) {
  return needs_account_sync("remove_vocabulary_term");
}
RpcResult<std::string> add_snippet(McpHandler&, const ojson&) {
  return needs_account_sync("add_snippet");
}
RpcResult<std::string> remove_snippet(McpHandler&, const ojson&) {
  return needs_account_sync("remove_snippet");
}

}  // namespace sorv_lib::mcp
