// JSON text of a value whose strings may hold bytes from outside (a property, a token, an
// error's text, a path, a row of the history): invalid UTF-8 is written as U+FFFD instead of
// throwing from the middle of a request or a task.
#pragma once

#include <string>

namespace sorv_lib {

// Compact with the default indent of -1; `indent` spaces per level otherwise.
template <typename Json>
std::string json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace sorv_lib
