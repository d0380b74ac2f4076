/*
 * Builds and applies the page content-security policy. base_policy assembles fixed directives plus
 * connect origins taken from build settings through url_origin. police_html_page copies that
 * policy for each HTML response and appends the table's script hashes and the page's inline hashes
 * to script-src. It then replaces every style placeholder, then every script placeholder, with a
 * fresh random decimal nonce and adds each nonce to its directive before rendering the header. The
 * base is never modified, so each response gets nonces of its own.
 */
#include "window/csp.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "ground/build_config.h"
#include "ground/error.h"
#include "window/app_config.h"

namespace sorv_lib::window {

namespace {

// A 64-bit value from the system's cryptographic random source, in decimal. Without strong
// randomness a nonce would be guessable: the page is then not served at all.
Result<std::string> fresh_nonce() {
  uint64_t value = 0;
  // RAND_bytes reports success only with 1; the eight bytes become up to 20 decimal digits.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    return fail(AppError::other("no random source for a page nonce"));
  }
  return std::to_string(value);
}

// Replaces each occurrence of `placeholder` with its own nonce; returns the nonces used.
Result<std::vector<std::string>> replace_with_nonces(std::string& text,
                                                     std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    auto nonce = fresh_nonce();
    if (!nonce) return fail(nonce.error());
    text.replace(pos, placeholder.size(), *nonce);
    // Scanning resumes after the inserted nonce. On a failure the text is left partly replaced,
    // but the caller discards it.
    pos += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

}  // namespace

const std::vector<std::string>* ContentSecurityPolicy::sources(std::string_view directive) const {
  for (const auto& [name, srcs] : directives_) {
    if (name == directive) return &srcs;
  }
  return nullptr;
}

// Example: directives default-src ['self'] and img-src ['self', data:] render as "default-src
// 'self'; img-src 'self' data:". A policy with no directives renders as an empty string.
std::string ContentSecurityPolicy::to_header() const {
  std::string out;
  for (const auto& [name, srcs] : directives_) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : srcs) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

void ContentSecurityPolicy::add_source(std::string_view directive, std::string source) {
  for (auto& [name, srcs] : directives_) {
    if (name != directive) continue;
    // There is no duplicate check, so a source already listed is appended again. A directive not
    // yet present is added at the end with 'self' and the source.
    if (std::find(srcs.begin(), srcs.end(), "'self'") == srcs.end()) {
      srcs.insert(srcs.begin(), "'self'");
    }
    srcs.push_back(std::move(source));
    return;
  }
  directives_.push_back({std::string(directive), {"'self'", std::move(source)}});
}

std::string url_origin(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return {};
  // A URL libcurl cannot parse, or one without a scheme or host, yields an empty origin.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::string host = part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return {};
  std::string port = part(CURLUPART_PORT);  // only when written in the URL
  return port.empty() ? fmt::format("{}://{}", scheme, host)
                      : fmt::format("{}://{}:{}", scheme, host, port);
}

ContentSecurityPolicy base_policy() {
  const std::string auth = url_origin(build::kAuthBaseUrl);
  std::string auth_ws = auth;
  // Replacing the five letters of "https" turns the auth origin into its wss form for web sockets;
  // any other scheme leaves the copy unchanged.
  if (auth_ws.starts_with("https://")) auth_ws.replace(0, 5, "wss");
  std::vector<std::string> connect = {
      "ipc:",  std::string(kCommandChannelOrigin),   auth,
      auth_ws, url_origin(build::kBackendApiOrigin), url_origin(build::kDefaultBackendUrl)};
  return ContentSecurityPolicy({
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"script-src", {"'self'"}},
      {"connect-src", std::move(connect)},
  });
}

Result<PolicedPage> police_html_page(const ContentSecurityPolicy& base, std::string html,
                                     std::span<const std::string_view> script_hashes,
                                     std::span<const std::string_view> inline_hashes) {
  ContentSecurityPolicy policy = base;
  for (auto h : script_hashes) policy.add_source("script-src", std::string(h));
  for (auto h : inline_hashes) policy.add_source("script-src", std::string(h));
  // Style placeholders are replaced before script ones, and either step failing fails the whole
  // page.
  auto style_nonces = replace_with_nonces(html, kStyleNoncePlaceholder);
  if (!style_nonces) return fail(style_nonces.error());
  for (auto& n : *style_nonces) policy.add_source("style-src", fmt::format("'nonce-{}'", n));
  auto script_nonces = replace_with_nonces(html, kScriptNoncePlaceholder);
  if (!script_nonces) return fail(script_nonces.error());
  for (auto& n : *script_nonces) policy.add_source("script-src", fmt::format("'nonce-{}'", n));
  return PolicedPage{std::move(html), policy.to_header()};
}

}  // namespace sorv_lib::window
