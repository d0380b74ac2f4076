// Percent-encoding of URL parts and reading a request target's query, through libcurl's
// escaping. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorv_lib {

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is, and so does "+".
std::string percent_decode(std::string_view text);
// The first value of `name` in the query of a request target ("/cb/x?a=1&b=2"), read as
// application/x-www-form-urlencoded ("+" is a blank); none when the name is not there.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

}  // namespace sorv_lib
