// The content-security policy, its per-page step, and the window permission table.
#include <gtest/gtest.h>

#include <set>

#include "ground/build_config.h"
#include "window/app_config.h"
#include "window/csp.h"
#include "window/permissions.h"

using namespace sorv_lib::window;

// The order of the directives is fixed and shows in the header. to_header joins directives with ";
// " and the sources inside one directive with spaces.
TEST(PolicyTest, BasePolicyHasSixDirectivesInOrderAndNoSelfInConnectSrc) {
  auto policy = base_policy();
  std::vector<std::string> names;
  for (const auto& [name, _] : policy.directives()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "style-src", "font-src",
                                             "script-src", "connect-src"}));
  const auto& connect = *policy.sources("connect-src");
  ASSERT_EQ(connect.size(), 6u);
  EXPECT_EQ(connect[0], "ipc:");
  EXPECT_EQ(connect[1], kCommandChannelOrigin);
  EXPECT_EQ(connect[2], "https://auth.sorvanel.app");
  EXPECT_EQ(connect[3], "wss://auth.sorvanel.app");
  EXPECT_EQ(connect[4], url_origin(sorv_lib::build::kBackendApiOrigin));
  EXPECT_EQ(connect[5], url_origin(sorv_lib::build::kDefaultBackendUrl));
  // The command channel, the two auth addresses and the backend origins are listed explicitly, and
  // 'self' is never among them.
  for (const auto& s : connect) EXPECT_NE(s, "'self'");
  EXPECT_TRUE(policy.to_header().starts_with(
      "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; script-src 'self'; connect-src ipc: "));
  // No directive may allow eval anywhere in the header.
  EXPECT_EQ(policy.to_header().find("unsafe-eval"), std::string::npos);
}

TEST(PolicyTest, PageStepAddsHashesAndOneNoncePerPlaceholder) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view inline_hashes[] = {"'sha256-CCC='"};
  std::string html = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                     "\"></style><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                     "\"></style>";
  // police_html_page gives each placeholder its own nonce. It appends the script hashes and then
  // the inline hashes to script-src, and the nonces to style-src after 'unsafe-inline'.
  auto page = police_html_page(base_policy(), html, hashes, inline_hashes);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->html.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(page->policy.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC=';"),
            std::string::npos)
      << page->policy;
  // Two placeholders, two different nonces, both in style-src.
  auto first = page->html.find("nonce=\"") + 7;
  auto n1 = page->html.substr(first, page->html.find('"', first) - first);
  auto second = page->html.find("nonce=\"", first) + 7;
  auto n2 = page->html.substr(second, page->html.find('"', second) - second);
  EXPECT_NE(n1, n2);
  EXPECT_NE(
      page->policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + n1 + "' 'nonce-" + n2 + "';"),
      std::string::npos)
      << page->policy;
}

TEST(PolicyTest, DirectiveWithoutSelfGetsSelfFirst) {
  // Builds a policy with a single directive that lacks 'self'. This shows that the policy puts
  // 'self' first when it writes the header.
  ContentSecurityPolicy policy(
      std::vector<ContentSecurityPolicy::Directive>{{"script-src", {"https://x.example"}}});
  policy.add_source("script-src", "'sha256-Z='");
  // add_source on a directive that does not exist creates it at the end and gives it 'self' as
  // well, so the header reads "…; style-src 'self' 'nonce-1'".
  policy.add_source("style-src", "'nonce-1'");
  EXPECT_EQ(policy.to_header(),
            "script-src 'self' https://x.example 'sha256-Z='; style-src 'self' 'nonce-1'");
}

TEST(PolicyTest, UrlOrigin) {
  EXPECT_EQ(url_origin("https://api.example.com/v1/x?y=1"), "https://api.example.com");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  // Text that does not parse as a URL has no origin, and the result is an empty string.
  EXPECT_EQ(url_origin("not a url"), "");
}

TEST(PermissionTest, TableHas120DistinctKeysAcrossTheThirteenAreas) {
  // The per-area counts below add up to 120, so 120 distinct keys also means the table holds no
  // duplicate keys.
  const auto keys = permission_table().keys();
  std::set<std::string_view> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), 120u);
  std::map<std::string, int> per_area;
  for (auto k : keys) {
    ASSERT_TRUE(k.starts_with("plugin:")) << k;
    // The area is the text between the 7-character "plugin:" prefix and the '|'. If there were no
    // '|', find would return npos and the area would run to the end of the key.
    per_area[std::string(k.substr(7, k.find('|') - 7))]++;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"os", 2},
                                                  {"path", 8},
                                                  {"process", 2},
                                                  {"resources", 1},
                                                  {"store", 14},
                                                  {"tray", 12},
                                                  {"updater", 4},
                                                  {"webview", 5},
                                                  {"window", 33}}));
}

TEST(PermissionTest, GrantsByKeyWindowAndOrigin) {
  struct Case {
    std::string key, label;
    bool own_page, allowed;
  };
  // A grant needs a listed key, a window label that matches one of the key's label patterns, and a
  // caller on the program's own page. Keys are compared case-sensitively, so "SHOW" is refused.
  const Case cases[] = {
      {"plugin:window|show", "main", true, true},
      {"plugin:window|set_focus", "sorv-bar", true, true},
      {"plugin:window|unminimize", "main", true, true},
      {"plugin:updater|check", "sorv-bar-2", true, true},
      {"plugin:os|platform", "sorv-bar-", true, true},  // "*" matches an empty run
      {"plugin:window|show", "settings", true, false},
      {"plugin:window|show", "main2", true, false},
      {"plugin:window|show", "xsorv-bar-2", true, false},
      {"plugin:window|show", "main", false, false},  // not the program's own page
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|start_dragging", "sorv-bar", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:os|arch", "main", true, false},
      {"plugin:window|SHOW", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.label);
    auto res = permission_table().check(c.key, c.label, c.own_page);
    EXPECT_EQ(res.has_value(), c.allowed);
    if (!c.allowed) {
      // Every refusal produces the same message, with the full key in it.
      EXPECT_EQ(sorv_lib::fmt_app_error(res.error()), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(PermissionTest, GlobMatching) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  // In a pattern, "*" matches any run including an empty one, "?" matches one character, brackets
  // form a class and a backslash escapes. Every character of the text is literal, and "/" and a
  // leading "." are ordinary characters.
  const Case cases[] = {
      {"a*c", "abbbc", true},
      {"*", "", true},
      {"a**", "a", true},
      {"a*c", "abcd", false},
      {"main", "mai", false},
      {"main", "main2", false},
      {"sorv-bar-*", "sorv-bar-", true},  // "*" also matches nothing
      {"sorv-bar-*", "sorv-bar", false},
      {"sorv-bar-*", "sorv-bar-2/.x", true},  // "/" and "." are ordinary characters
      {"sorv-bar-*", ".sorv-bar-1", false},
      {"*", ".hidden", true},
      // Special characters in a label are only text.
      {"sorv-bar-*", "sorv-bar-[1]?*", true},
      {"main", "m?in", false},
      {"main", "[m]ain", false},
      // ...and in a pattern they keep their glob meaning.
      {"sorv-bar-?", "sorv-bar-7", true},
      {"sorv-bar-[0-9]", "sorv-bar-x", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"main", "main\0x"sv, false},  // a NUL byte does not end the label early
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(AppContextTest, WindowsIdentityUpdaterAndImages) {
  auto ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Sorvanel");
  EXPECT_EQ(ctx.version, "1.47.0");
  EXPECT_EQ(ctx.identifier, "app.sorv.dictation");
  ASSERT_EQ(ctx.windows.size(), 2u);
  const auto& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.size, (LogicalSize{1100, 760}));
  EXPECT_EQ(main.min_size, (LogicalSize{760, 540}));
  EXPECT_FALSE(main.max_size);
  EXPECT_TRUE(main.centered && main.visible && main.focus && main.decorations && main.shadow);
  const auto& bar = ctx.windows[1];
  EXPECT_EQ(bar.label, "sorv-bar");
  EXPECT_EQ(bar.page, "sorv-bar.html");
  EXPECT_EQ(bar.title, "Sorvanel Bar");
  EXPECT_EQ(bar.size, (LogicalSize{320, 96}));
  EXPECT_EQ(bar.position, (LogicalPosition{0, 0}));
  EXPECT_FALSE(bar.visible || bar.focus || bar.resizable || bar.decorations || bar.shadow);
  EXPECT_TRUE(bar.focusable && bar.transparent && bar.always_on_top && bar.skip_taskbar);
  EXPECT_EQ(ctx.window("sorv-bar"), &ctx.windows[1]);

  const auto& updater = ctx.plugins.at("updater");
  // ordered_json keeps insertion order, so the dump must begin with the endpoints array.
  EXPECT_EQ(updater.dump().substr(0, 14), R"({"endpoints":[)");
  EXPECT_EQ(updater["endpoints"][0], std::string(sorv_lib::build::kBackendApiOrigin) +
                                         "/updates/{{target}}-{{arch}}/{{current_version}}");
  // The updater public key is compared only by length, 152 characters.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"], (nlohmann::ordered_json{{"installMode", "passive"}}));
  EXPECT_EQ(ctx.plugins.size(), 1u);

  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.tray_image.rgba.size(), 1048576u);
  EXPECT_EQ(ctx.tray_icon.id, "main");
  EXPECT_EQ(ctx.bundle_icons.size(), 5u);
  EXPECT_EQ(ctx.package.version.minor, 47u);
  // The context points at the same embedded table object, not at a copy.
  EXPECT_EQ(ctx.assets, &embedded_assets());
}

TEST(AppContextTest, OnlyPagesOfTheProgramsOwnOriginCount) {
  // is_program_page requires the URL's origin to equal the given origin exactly. A host that
  // merely starts the same, a longer port number or the origin placed in a path all fail, and an
  // empty origin matches nothing.
  EXPECT_TRUE(is_program_page("sorv://localhost/index.html", kPageOrigin));
  EXPECT_TRUE(is_program_page("sorv://localhost", kPageOrigin));
  EXPECT_TRUE(is_program_page("http://127.0.0.1:4000/sorv-bar.html", "http://127.0.0.1:4000"));
  EXPECT_FALSE(is_program_page("sorv://localhost.evil/index.html", kPageOrigin));
  EXPECT_FALSE(is_program_page("http://127.0.0.1:40001/", "http://127.0.0.1:4000"));
  EXPECT_FALSE(is_program_page("https://example.com/sorv://localhost/", kPageOrigin));
  EXPECT_FALSE(is_program_page("about:blank", kPageOrigin));
  EXPECT_FALSE(is_program_page("anything", ""));
}

TEST(AppContextTest, PageCallsFromForeignPagesReachNothing) {
  const std::string origin = "http://127.0.0.1:4000";
  auto own = [&](std::string_view name, std::string_view label) {
    return check_page_call(name, label, origin + "/index.html", origin);
  };
  // Program commands are checked only against the page origin, whatever the window label.
  // "plugin:" calls also go through the permission table, so a label it does not list is refused
  // with the ACL message.
  EXPECT_EQ(own("get_settings", "main"), PageCall::ProgramCommand);
  EXPECT_EQ(own("get_settings", "any-window"), PageCall::ProgramCommand);  // commands ignore labels
  EXPECT_EQ(own("plugin:window|show", "sorv-bar-3"), PageCall::ShellService);
  EXPECT_EQ(sorv_lib::fmt_app_error(own("plugin:window|show", "other").error()),
            "Command plugin:window|show not allowed by ACL");
  // From any foreign page, program commands and plugin calls both fail. The command's error uses
  // the same ACL wording as a permission-table refusal.
  for (const char* url : {"https://example.com/", "data:text/html,x", "http://127.0.0.1:4001/"}) {
    SCOPED_TRACE(url);
    auto cmd = check_page_call("update_settings", "main", url, origin);
    ASSERT_FALSE(cmd);
    EXPECT_EQ(sorv_lib::fmt_app_error(cmd.error()), "Command update_settings not allowed by ACL");
    EXPECT_FALSE(check_page_call("plugin:window|show", "main", url, origin));
  }
}
