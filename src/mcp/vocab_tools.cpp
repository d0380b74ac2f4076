// The dictionary and snippet tools: listings, and changes that are pushed to the account
// when the session allows it.
#include <set>

#include <fmt/format.h>

#include "auth/session.h"
#include "auth/session_store.h"
#include "cloud/backend.h"
#include "cloud/vocab_sync.h"
#include "ground/text.h"
#include "mcp/framing.h"
#include "mcp/log.h"
#include "mcp/tool_bodies.h"
#include "platform/file_system.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "store/queries.h"

namespace sorv_lib::mcp {

namespace {

// Keeps the rows whose first or second text contains the lower-cased search; all without one.
template <typename Row, typename First, typename Second>
std::vector<Row> filter_rows(std::vector<Row> rows, const std::optional<std::string>& search,
                             First first, Second second) {
  // Without a search, rows come back untouched. The search is already lower-cased by
  // lowered_search, and each row text is lower-cased per comparison. Example: search "meto" keeps
  // a term "Meto prolol".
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

constexpr const char* kPushedNotice = "Synced to the account, so it now also guides transcription.";
constexpr const char* kNotPushedNotice =
    "Saved on this computer. It will sync to the account — and start guiding transcription — "
    "the next time the Sorvanel app runs.";
// A batch of 51 terms is refused whole, before any of them is saved.
constexpr std::size_t kMaxTermsPerCall = 50;

// Pushes the account's whole dictionary and snippet lists when it can: with a backend address
// in the settings file (read afresh) that the token may travel to, and the session's token
// valid for more than two more minutes and belonging to the store's account. Never fails.
std::string sync_after_change(McpHandler& h) {
  auto file = platform::read_regular_file(h.settings_path);
  if (!file.ok()) return kNotPushedNotice;
  auto settings = parse_settings(file.bytes);
  if (!settings) return kNotPushedNotice;
  auto base = cloud::backend_base(*settings);
  if (!base) return kNotPushedNotice;
  auto token = stored_access_token();
  if (!token) return kNotPushedNotice;
  auto expiry = token_expiry(*token);
  // A token expiring in 100 seconds is too close (100 <= 120), so nothing is pushed.
  if (!expiry || *expiry - now_unix() <= 120) return kNotPushedNotice;
  // The lists are the store's account's; the token is the session's.
  auto email = stored_account_email();
  auto session_key = email ? user_key_from_email(*email) : std::nullopt;
  auto store_key = h.store->read_user_key();
  // Pushing is skipped when either key is missing or they differ, so one account's token never
  // carries another account's lists.
  if (!session_key || !store_key || *session_key != *store_key) return kNotPushedNotice;
  // A failed push is only logged. The local change stays saved and the caller is told it will sync
  // later.
  if (auto pushed = cloud::vocab_push(*base, *token, *h.store); !pushed) {
    log()->warn("mcp vocab push failed: {}", fmt_app_error(pushed.error()));
    return kNotPushedNotice;
  }
  return kPushedNotice;
}

RpcError invalid(std::string message) {
  return RpcError{kInvalidParams, std::move(message)};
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
    // With no rows at all the reply says so. Otherwise it names the lower-cased search that
    // matched nothing.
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
  // Snippets go through format_budgeted_list with kSnippetList, while the dictionary listing above
  // joins every block into one string.
  return format_budgeted_list(kSnippetList, blocks, false);
}

RpcResult<std::string> add_vocabulary_terms(McpHandler& h, const ojson& args) {
  // Present and well-formed because decode_arguments requires the list and checks each entry's
  // shape.
  const ojson& terms = args.at("terms");
  if (terms.empty()) {
    return std::unexpected(invalid("terms must contain at least one {term, replacement} pair"));
  }
  if (terms.size() > kMaxTermsPerCall) {
    return std::unexpected(
        invalid(fmt::format("{} terms is more than the {} allowed in one call — split the batch",
                            terms.size(), kMaxTermsPerCall)));
  }
  // Every entry is checked before anything is written, so one blank entry rejects the whole batch
  // with nothing added.
  for (const auto& entry : terms) {
    if (trim_unicode(entry.at("term").get<std::string>()).empty() ||
        trim_unicode(entry.at("replacement").get<std::string>()).empty()) {
      return std::unexpected(invalid("every entry needs a non-empty term and replacement"));
    }
  }

  auto rows = dictionary_rows(*h.store);
  if (!rows) return std::unexpected(store_error(fmt_app_error(rows.error())));
  std::set<std::string> known;
  // Duplicates are judged only by the trimmed, lower-cased term. The replacement plays no part.
  for (const auto& row : *rows) known.insert(unicode_lowercase(row.term));

  std::size_t added = 0;
  std::vector<std::string> skipped;
  for (const auto& entry : terms) {
    const std::string term = trim_unicode(entry.at("term").get<std::string>());
    const std::string replacement = trim_unicode(entry.at("replacement").get<std::string>());
    std::string key = unicode_lowercase(term);
    if (known.contains(key)) {
      skipped.push_back(term);
      continue;
    }
    auto id = cloud::add_dictionary_entry(*h.store, term, replacement);
    // A store failure ends the call with an error and no sync. Terms added earlier in this loop
    // are not removed here.
    if (!id) return std::unexpected(store_error(fmt_app_error(id.error())));
    ++added;
    // New keys join the set, so a repeat inside one batch is skipped too. Example: "Foo" then
    // "foo" adds one term and skips one.
    known.insert(std::move(key));
  }

  std::string out = added > 0 ? fmt::format("Added {} term(s) to the dictionary.", added)
                              : std::string("No terms added.");
  if (!skipped.empty()) {
    std::string list;
    for (const auto& term : skipped) {
      if (!list.empty()) list += ", ";
      list += term;
    }
    out +=
        fmt::format(" Skipped {} already saved: {}.", skipped.size(), escape_untrusted_text(list));
  }
  // The sync runs only when at least one term was added, so an all-skipped batch makes no push.
  if (added > 0) out += " " + sync_after_change(h);
  return out;
}

RpcResult<std::string> remove_vocabulary_term(McpHandler& h, const ojson& args) {
  const int64_t id = required_i64(args, "term_id");
  auto removed = cloud::remove_dictionary_entry(*h.store, id);
  if (!removed) return std::unexpected(store_error(fmt_app_error(removed.error())));
  // An unknown id is answered as text, not as an error, and triggers no sync.
  if (!*removed) return fmt::format("No dictionary term with id {} in this account.", id);
  return fmt::format("Removed dictionary term {}. {}", id, sync_after_change(h));
}

RpcResult<std::string> add_snippet(McpHandler& h, const ojson& args) {
  const std::string trigger = trim_unicode(args.at("trigger").get<std::string>());
  const std::string expansion = trim_unicode(args.at("expansion").get<std::string>());
  if (trigger.empty() || expansion.empty()) {
    return std::unexpected(invalid("trigger and expansion must both be non-empty"));
  }
  auto rows = snippet_rows(*h.store);
  if (!rows) return std::unexpected(store_error(fmt_app_error(rows.error())));
  for (const auto& row : *rows) {
    // Triggers are compared ASCII case-insensitively on the trimmed text, unlike the Unicode
    // lower-casing used for dictionary terms.
    if (eq_ignore_ascii_case(row.trigger, trigger)) {
      return fmt::format(
          "A snippet for that trigger already exists ({}). Remove it first to replace it.",
          escape_untrusted_text(trigger));
    }
  }
  auto id = cloud::add_snippet_entry(*h.store, trigger, expansion);
  if (!id) return std::unexpected(store_error(fmt_app_error(id.error())));
  // Every successful save tries a push, and the reply ends with whichever sync notice results.
  return fmt::format("Saved snippet {}. {}", *id, sync_after_change(h));
}

RpcResult<std::string> remove_snippet(McpHandler& h, const ojson& args) {
  const int64_t id = required_i64(args, "snippet_id");
  auto removed = cloud::remove_snippet_entry(*h.store, id);
  if (!removed) return std::unexpected(store_error(fmt_app_error(removed.error())));
  if (!*removed) return fmt::format("No snippet with id {} in this account.", id);
  return fmt::format("Removed snippet {}. {}", id, sync_after_change(h));
}

}  // namespace sorv_lib::mcp
