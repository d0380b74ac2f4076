// The embedded asset table and the page server, checked against the real page build.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "ground/text.h"
#include "support/test_support.h"
#include "window/assets.h"

using namespace sorv_lib::window;

namespace {

// Returns the first key in table order that starts with the prefix and ends in ".js", or an empty
// string when none does; the tests read an empty result as a missing script.
std::string script_key(std::string_view prefix) {
  for (const auto& e : embedded_assets().entries()) {
    if (e.key.starts_with(prefix) && e.key.ends_with(".js")) return std::string(e.key);
  }
  return {};
}

// Takes the digits of the first nonce="…" attribute in the text, or an empty string when there is
// none. The regex is static, so it is compiled once and shared by every call.
std::string nonce_in_text(const std::string& html) {
  std::smatch m;
  static const std::regex re("nonce=\"([0-9]+)\"");
  return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

// Builds a content-security-policy hash source: the raw 32-byte SHA-256 digest of the bytes,
// base64-encoded and wrapped as 'sha256-…' with the single quotes included, so it can be searched
// for in a header.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" +
         sorv_lib::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
         "'";
}

}  // namespace

TEST(EmbeddedAssetsTest, TableHoldsBothDocumentsScriptsStylesAndFonts) {
  const auto& table = embedded_assets();
  EXPECT_TRUE(table.find("/index.html"));
  EXPECT_TRUE(table.find("/sorv-bar.html"));
  EXPECT_FALSE(script_key("/assets/main-").empty());
  EXPECT_FALSE(script_key("/assets/sorv-bar-").empty());
  EXPECT_FALSE(script_key("/assets/globals-").empty());
  size_t fonts = 0, scripts = 0;
  for (const auto& e : table.entries()) {
    if (e.key.ends_with(".woff2")) ++fonts;
    if (e.key.ends_with(".js")) ++scripts;
    // Content-hashed names: eight characters after the last hyphen.
    if (e.key.starts_with("/assets/")) {
      // Only the file name after the last slash is checked, so hyphens in the directory part play
      // no role.
      std::string name(e.key.substr(e.key.rfind('/') + 1));
      auto dot = name.rfind('.');
      // For "main-AbCdEfGh.js" the dot is at index 13 and name[4] is the hyphen, leaving eight
      // characters in between. Asserting dot >= 9 first keeps name[dot - 9] inside the string.
      ASSERT_GE(dot, 9u) << e.key;
      EXPECT_EQ(name[dot - 9], '-') << e.key;
    }
  }
  // Exactly seven font files are expected. The next line requires one script hash per ".js" entry.
  EXPECT_EQ(fonts, 7u);
  EXPECT_EQ(table.script_hashes().size(), scripts);
  // Neither document has inline-script hashes, so its script-src comes only from the external
  // script hashes.
  EXPECT_TRUE(table.inline_hashes("/index.html").empty());
  EXPECT_TRUE(table.inline_hashes("/sorv-bar.html").empty());
}

TEST(EmbeddedAssetsTest, StoredStreamsAreValidBrotliWithA22BitWindow) {
  sorv_test::TempDir dir;
  for (const auto& e : embedded_assets().entries()) {
    ASSERT_FALSE(e.stream.empty()) << e.key;
    // Only the low four bits of the first stream byte are compared; the failure message ties the
    // value 0x0B to a 22-bit window.
    EXPECT_EQ(e.stream[0] & 0x0F, 0x0B) << e.key << ": window is not 22 bits";
    auto file = dir / "stream.br";
    sorv_test::write_file(
        file, std::string(reinterpret_cast<const char*>(e.stream.data()), e.stream.size()));
    // Each entry overwrites the same temporary file, and the external brotli tool's test mode must
    // exit with status 0. This needs a brotli executable that the shell can find.
    EXPECT_EQ(std::system(("brotli -t " + file.string()).c_str()), 0) << e.key;
  }
}

TEST(EmbeddedAssetsTest, CorruptOrTruncatedStreamsCountAsAbsent) {
  const auto* entry = embedded_assets().find("/index.html");
  ASSERT_TRUE(entry);
  std::vector<unsigned char> bytes(entry->stream.begin(), entry->stream.end());
  // The untouched stream decodes. Each altered copy after it must fail: half a stream, one extra
  // byte after the end, and three bytes of noise.
  EXPECT_TRUE(brotli_decode(bytes));
  auto truncated = bytes;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated));
  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));
  EXPECT_FALSE(brotli_decode(std::vector<unsigned char>{0xff, 0xff, 0xff}));
}

struct ServeCase {
  std::string path;
  std::string expected_key;  // the entry whose bytes must answer
};

TEST(ServeAssetTest, PathsAndFallbacks) {
  const auto main_js = script_key("/assets/main-");
  std::string encoded = main_js;
  // "%2D" decodes to "-", so this path names the same script only if the server percent-decodes
  // before the lookup.
  encoded.replace(encoded.find("main-"), 5, "main%2D");
  // An upper-case path matches no key and falls back to the main document, like the other unknown
  // routes below.
  std::string upper = "/INDEX.HTML";
  const ServeCase cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/sorv-bar", "/sorv-bar.html"},
      {"/sorv-bar.html", "/sorv-bar.html"},
      {"/sorv-bar.html/", "/sorv-bar.html"},
      {"/settings", "/index.html"},
      {"/settings/deep/route", "/index.html"},
      {upper, "/index.html"},
      {"/assets/missing-AAAAAAAA.js", "/index.html"},
      {"/assets/%ff%fe.css", "/index.html"},
      {encoded, main_js},
      {main_js, main_js},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = serve_asset(c.path);
    ASSERT_TRUE(res) << sorv_lib::fmt_app_error(res.error());
    const bool html = c.expected_key.ends_with(".html");
    // Every case here expects either a document or a ".js" script, so only these two content types
    // can occur.
    EXPECT_EQ(res->content_type, html ? "text/html" : "text/javascript");
    EXPECT_EQ(res->policy.has_value(), html);
    if (html) {
      // Documents differ from the stored bytes only where nonces replaced the placeholder.
      auto stored = *embedded_assets().lookup(c.expected_key);
      // The title must sit at the same offset in the stored and the served bytes.
      EXPECT_EQ(stored.find("<title>"), res->body.find("<title>"));
      EXPECT_NE(res->body.find(c.expected_key == "/index.html" ? "<title>Sorvanel</title>"
                                                               : "<title>Sorv Bar</title>"),
                std::string::npos);
      // No "__SORV_" text may survive in the served body, so every placeholder has been replaced.
      EXPECT_EQ(res->body.find("__SORV_"), std::string::npos);
    } else {
      EXPECT_EQ(res->body, *embedded_assets().lookup(c.expected_key));
    }
  }
}

TEST(ServeAssetTest, ContentTypesOfStylesFontsAndDocuments) {
  for (const auto& e : embedded_assets().entries()) {
    SCOPED_TRACE(std::string(e.key));
    auto res = serve_asset(e.key);
    ASSERT_TRUE(res);
    // A key that ends in none of the listed extensions is expected to be served as JavaScript.
    std::string expected = "text/javascript";
    if (e.key.ends_with(".css")) expected = "text/css";
    if (e.key.ends_with(".woff2")) expected = "application/font-woff";
    if (e.key.ends_with(".png")) expected = "image/png";
    if (e.key.ends_with(".html")) expected = "text/html";
    EXPECT_EQ(res->content_type, expected);
    EXPECT_EQ(res->policy.has_value(), e.key.ends_with(".html")) << "only documents carry a policy";
  }
}

TEST(ServeAssetTest, EveryBarLoadGetsItsOwnNonceMatchingItsHeader) {
  auto first = serve_asset("/sorv-bar.html");
  auto second = serve_asset("/sorv-bar.html");
  ASSERT_TRUE(first && second);
  // Two loads of the same bar page must each get a fresh nonce. Each nonce must appear in its own
  // policy and not in the other, so the policy is built per response.
  const auto n1 = nonce_in_text(first->body), n2 = nonce_in_text(second->body);
  ASSERT_FALSE(n1.empty());
  ASSERT_FALSE(n2.empty());
  EXPECT_NE(n1, n2);
  EXPECT_NE(first->policy->find("style-src 'self' 'unsafe-inline' 'nonce-" + n1 + "'"),
            std::string::npos)
      << *first->policy;
  EXPECT_EQ(first->policy->find(n2), std::string::npos);
  EXPECT_NE(second->policy->find("'nonce-" + n2 + "'"), std::string::npos);
  // The main document has no placeholder, so its style-src keeps 'unsafe-inline' alone.
  auto main = serve_asset("/");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->policy->find("'nonce-"), std::string::npos);
}

TEST(ServeAssetTest, EveryScriptHashesToAPolicySource) {
  auto page = serve_asset("/index.html");
  ASSERT_TRUE(page);
  const std::string& policy = *page->policy;
  auto script_src_begin = policy.find("script-src ");
  // Takes the script-src directive up to the next ';'. If it were the last directive, find would
  // return npos and substr would simply take the rest of the header.
  auto script_src =
      policy.substr(script_src_begin, policy.find(';', script_src_begin) - script_src_begin);
  size_t scripts = 0;
  for (const auto& e : embedded_assets().entries()) {
    if (!e.key.ends_with(".js")) continue;
    ++scripts;
    auto res = serve_asset(e.key);
    ASSERT_TRUE(res);
    // The hash is taken over the served body, which for scripts is the decoded stored bytes, so
    // each script must be listed in the main document's script-src.
    EXPECT_NE(script_src.find(sha256_source(res->body)), std::string::npos) << e.key;
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_TRUE(script_src.starts_with("script-src 'self' 'sha256-")) << script_src;
}

TEST(ServeAssetTest, PathsArePercentDecodedOnce) {
  // The failure names the decoded path, so a table without the main document shows it.
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"/%41%62c", "Abc"},   {"/a+b", "a+b"},        // "+" is not a space in a path
      {"/a%2Bb%2b", "a+b+"}, {"/%zz%4g", "%zz%4g"},  // not an escape: kept as it is
      {"/x%4", "x%4"},                               // cut short
      {"/x%", "x%"},         {"/%2541", "%41"},      // decoded once only
      {"/%ff", "\uFFFD"},    {"/a%00b", "a\0b"s},   {"/dir/", "dir"},
  };
  // An empty table has no main document to fall back to, so every path fails. Its error then shows
  // the path after decoding, with the leading slash and any trailing slash dropped.
  const AssetTable table({}, {}, {});
  auto policy = base_policy();
  for (const auto& [path, decoded] : cases) {
    auto res = serve_asset(table, policy, path);
    ASSERT_FALSE(res) << path;
    // The error text is "asset not found: " followed by the decoded path. For example, "/%2541"
    // becomes "%41" and is not decoded a second time, and "%ff" becomes U+FFFD.
    EXPECT_EQ(sorv_lib::fmt_app_error(res.error()), "asset not found: " + decoded) << path;
  }
}

TEST(ServeAssetTest, ATableWithoutMainDocumentFailsWithThePath) {
  static const unsigned char stream[] = {0x0b, 0x00, 0x80, 0x61, 0x03};  // "a", 22-bit window
  const AssetEntry entries[] = {{"/a.js", stream}};
  AssetTable table(entries, {}, {});
  // lookup decodes the entry's stream, so this checks the table before it is served from.
  ASSERT_EQ(table.lookup("/a.js"), "a");
  auto policy = base_policy();
  auto res = serve_asset(table, policy, "/nothing/here");
  ASSERT_FALSE(res);
  // With no "/index.html" entry there is nothing to fall back to, and the error names the path
  // with its leading slash removed.
  EXPECT_EQ(sorv_lib::fmt_app_error(res.error()), "asset not found: nothing/here");
  auto ok = serve_asset(table, policy, "/a.js");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "a");
}
