/*
 * Extracts a token's claims: the text after the first "." up to the next one. Trailing "=" is
 * dropped only when asked, any "=", "+" or "/" left is refused, and the rest is base64-decoded and
 * parsed. The result may be any JSON type.
 */
#include "auth/jwt.h"

#include "ground/text.h"
#include "ground/untrusted_json.h"

namespace sorv_lib {

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token, JwtPadding padding) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto segment = token.substr(first + 1);
  segment = segment.substr(0, segment.find('.'));
  if (padding == JwtPadding::Dropped) {
    while (segment.ends_with('=')) segment.remove_suffix(1);
  }
  if (segment.find_first_of("=+/") != std::string_view::npos) return std::nullopt;
  auto bytes = base64_decode(segment);
  if (!bytes) return std::nullopt;
  // A token is text from outside: nesting and width are bounded.
  auto claims = parse_untrusted_json(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

}  // namespace sorv_lib
