// The embedded page assets: a read-only table from URL path to one Brotli stream per file,
// compiled into the program by the page build, and the page server that answers a web view's
// request from it. Nothing is decoded ahead of time; every request decodes into its own
// buffer, so any number of request threads may serve at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ground/error.h"
#include "window/csp.h"

namespace sorv_lib::window {

struct AssetEntry {
  std::string_view key;                   // URL path, e.g. "/assets/main-C6Fo7HnD.js"
  std::span<const unsigned char> stream;  // the file as one Brotli stream
};

// Hashes of the inline scripts of one HTML document.
struct PageInlineHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
             std::span<const PageInlineHashes> inline_hashes);

  std::span<const AssetEntry> entries() const { return entries_; }
  // "'sha256-BASE64'" for every script file of the table.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const std::string_view> inline_hashes(std::string_view page) const;

  const AssetEntry* find(std::string_view key) const;
  // The decoded file, or none when the key is absent or its stream does not decode.
  std::optional<std::string> lookup(std::string_view key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageInlineHashes> inline_hashes_;
  std::unordered_map<std::string_view, const AssetEntry*> index_;
};

// The table built into this program (generated from the page build's output).
const AssetTable& embedded_assets();

// Decodes one whole Brotli stream; none when it is corrupt, truncated or followed by junk.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

struct AssetResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // "Content-Security-Policy" value, HTML documents only
};

// Answers a page request: trailing "/" dropped, percent-decoded, then the first of "/p",
// "/p.html", "/p/index.html" and "/index.html" that answers. HTML documents go through the
// policy step (fresh nonces, script hashes). Fails with "asset not found: {path}" only when
// not even the main document answers.
Result<AssetResponse> serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                                  std::string_view path);
// The same from the embedded table under this build's policy.
Result<AssetResponse> serve_asset(std::string_view path);

}  // namespace sorv_lib::window
