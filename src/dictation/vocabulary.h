// The user's vocabulary applied to a dictation before it is delivered: dictionary entries
// (a term and the text that replaces it) and snippets (a trigger and its expansion), both
// matched as whole words in any letter case, with the capital of a matched word carried
// over to the replacement's first letter. Snippets also count their uses.
#pragma once

#include <string>
#include <string_view>

#include "store/history_store.h"

namespace sorv_lib {

// Every whole-word occurrence of `term` (case-insensitive, full Unicode lower-casing),
// left to right, without overlap; the inserted text is never scanned again. Pure.
std::string replace_whole_words(std::string_view text, std::string_view term,
                                std::string_view replacement);

// The account's dictionary (by term), then its snippets (most used first), each applied to
// the output of the ones before; every snippet that changed the text counts one use.
// Unreadable lists count as empty and failed counts are skipped: this never fails.
std::string apply_vocabulary(HistoryStore& store, std::string text);

}  // namespace sorv_lib
