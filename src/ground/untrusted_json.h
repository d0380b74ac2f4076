// Parsing JSON that comes from outside the process: files in the data folder, the AI client's
// configuration, MCP messages. Nesting and the width of one object are bounded while the text
// is parsed, so a hostile text can neither overflow the stack of the recursive walks done on a
// value later (copies, comparisons, writing) nor make the parse quadratic in its keys.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ground/error.h"

namespace sorv_lib {

struct JsonLimits {
  // Arrays and objects nested deeper than this are refused (the outermost one is level 1).
  std::size_t max_depth = 128;
  // An object with more keys than this is refused.
  std::size_t max_object_keys = 10'000;
  // A key given twice in the outermost object is refused ("duplicate field `k`"); otherwise,
  // and in every inner object, the last of two equal keys wins.
  bool refuse_duplicate_top_keys = false;
};

// The whole text as one JSON value (white space around it allowed), or an `Other` error whose
// text says why: the reader's message without the library's prefix, "nesting deeper than 128
// levels", "an object with more than 10000 keys" or "duplicate field `k`".
Result<nlohmann::json> parse_untrusted_json(std::string_view text, const JsonLimits& limits = {});
// The same, keeping the keys of each object in the order of the text.
Result<nlohmann::ordered_json> parse_untrusted_ordered_json(std::string_view text,
                                                            const JsonLimits& limits = {});

}  // namespace sorv_lib
