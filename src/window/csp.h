// The content-security policy of both pages: the base policy fixed at build time and the
// per-response step that adds script hashes and fresh nonces to an HTML document's policy.
// Read-only after construction; any request thread may apply it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/error.h"

namespace sorv_lib::window {

// Placeholders the page build leaves in the documents; each occurrence becomes a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__SORV_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__SORV_SCRIPT_NONCE__";

class ContentSecurityPolicy {
 public:
  using Directive = std::pair<std::string, std::vector<std::string>>;

  explicit ContentSecurityPolicy(std::vector<Directive> directives)
      : directives_(std::move(directives)) {}

  const std::vector<Directive>& directives() const { return directives_; }
  const std::vector<std::string>* sources(std::string_view directive) const;
  // "name src src; name src" in directive order.
  std::string to_header() const;

  // Adds `source` to a directive, giving it "'self'" first when it lacks it.
  void add_source(std::string_view directive, std::string source);

 private:
  std::vector<Directive> directives_;
};

// The policy of this build (origins from the build configuration).
ContentSecurityPolicy base_policy();

struct PolicedPage {
  std::string html;    // the document with its nonce placeholders replaced
  std::string policy;  // the "Content-Security-Policy" header value for it
};

// The HTML step: every placeholder occurrence gets its own fresh nonce, script-src receives
// the script hashes and the page's inline hashes, and the nonces join their directives.
// Fails only when the random source fails.
Result<PolicedPage> police_html_page(const ContentSecurityPolicy& base, std::string html,
                                     std::span<const std::string_view> script_hashes,
                                     std::span<const std::string_view> inline_hashes);

// The origin ("scheme://host[:port]") of a URL; empty when it has none.
std::string url_origin(std::string_view url);

}  // namespace sorv_lib::window
