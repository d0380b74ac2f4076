/*
 * Serves the embedded page files. An index over the generated entry list maps URL keys to Brotli
 * streams, and each lookup decodes one stream into a fresh string. serve_asset turns a request
 * path into candidate keys, picks a content type, and passes HTML documents through
 * police_html_page to get their nonces and Content-Security-Policy header. Nothing is written
 * after the table is built.
 */
#include "window/assets.h"

#include <brotli/decode.h>

#include <memory>

#include <fmt/format.h>

#include "ground/text.h"
#include "net/percent.h"

namespace sorv_lib::window {

namespace {

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The type told by the bytes' signature, empty when they tell none.
std::string_view sniffed_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
  std::string_view text = bytes;
  // A three-byte leading marker and then leading spaces, tabs and line ends are skipped, so a
  // document that begins with a blank line and "<!DOCTYPE HTML>" still sniffs as HTML.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() &&
         (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) {
    text.remove_prefix(1);
  }
  if (starts_with_ignore_case(text, "<!doctype html") || starts_with_ignore_case(text, "<html")) {
    return "text/html";
  }
  return {};
}

std::string_view type_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory name, so "/a.b/c" has no extension and gets
  // the generic binary type. The extension is lowercased, so "LOGO.PNG" maps to image/png.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = ascii_lowercase(path.substr(dot + 1));
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "application/octet-stream";
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries,
                       std::span<const std::string_view> script_hashes,
                       std::span<const PageInlineHashes> inline_hashes)
    : entries_(entries), script_hashes_(script_hashes), inline_hashes_(inline_hashes) {
  // The index holds pointers into the entry span, so the entry array must outlive the table; on a
  // repeated key emplace keeps the first entry.
  index_.reserve(entries.size());
  for (const auto& e : entries_) index_.emplace(e.key, &e);
}

std::span<const std::string_view> AssetTable::inline_hashes(std::string_view page) const {
  for (const auto& p : inline_hashes_) {
    if (p.page == page) return p.hashes;
  }
  return {};
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  // A key that is present but whose stream fails to decode also answers none, so serve_asset moves
  // on to its next candidate.
  return brotli_decode(entry->stream);
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  for (;;) {
    const size_t old_size = out.size();
    out.resize(old_size + 64 * 1024);
    size_t avail_out = out.size() - old_size;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + old_size);
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    out.resize(out.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      return out;
    }
    // All input is handed over at once, so a needs-more-input result means the stream is truncated
    // (an empty stream included) and fails here.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

Result<AssetResponse> serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy,
                                  std::string_view request_path) {
  std::string_view raw = request_path;
  // Example: "/settings/" becomes "settings" and is tried as "/settings", "/settings.html",
  // "/settings/index.html", then "/index.html". A request for "/" becomes "index.html", whose
  // first candidate is "/index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = table.lookup(key);
    if (!bytes) continue;

    std::string_view type = sniffed_type(*bytes);
    // The extension comes from the request path, not from the key that answered. For "settings"
    // served from "/settings.html" there is none, so HTML is recognised only by sniffing.
    if (type.empty()) type = type_from_extension(path);
    if (!key.ends_with(".html")) {
      return AssetResponse{std::move(*bytes), std::string(type), std::nullopt};
    }
    auto page = police_html_page(policy, utf8_lossy(*bytes), table.script_hashes(),
                                 table.inline_hashes(key));
    if (!page) return fail(page.error());
    return AssetResponse{std::move(page->html), std::string(type), std::move(page->policy)};
  }
  return fail(AppError::other(fmt::format("asset not found: {}", path)));
}

Result<AssetResponse> serve_asset(std::string_view path) {
  // Built on the first call (static local initialisation is thread-safe) and reused for every
  // request; police_html_page works on a copy.
  static const ContentSecurityPolicy policy = base_policy();
  return serve_asset(embedded_assets(), policy, path);
}

}  // namespace sorv_lib::window
