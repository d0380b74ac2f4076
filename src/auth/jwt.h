// Reading the claims of a JSON Web Token. Nothing here checks a signature: the claims are
// only read to learn an expiry, a user id or an e-mail address of a token we already hold.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorv_lib {

// Whether "=" padding at the end of the claims segment is refused or dropped before decoding.
enum class JwtPadding { Refused, Dropped };

// The claims: the token's second segment (after the first "." up to the next "." or the end)
// decoded as base64url and parsed as JSON. None when there is no such segment, it is not
// base64url (the standard alphabet's "+" and "/" are refused) or the bytes are not JSON.
std::optional<nlohmann::json> decode_jwt_claims(std::string_view token,
                                                JwtPadding padding = JwtPadding::Refused);

}  // namespace sorv_lib
