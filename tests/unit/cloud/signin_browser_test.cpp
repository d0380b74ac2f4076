// The sign-in hand-off from a real browser: headless Chromium opens the sign-in page of a
// stand-in web origin on loopback, which hands the tokens to the callback either by navigating
// to it (the way that works from a public site) or by posting them after the preflight. The
// failure page is drawn in each language into the test's temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "cloud/signin.h"
#include "support/child_process.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;
namespace cloud = sorv_lib::cloud;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

Reply html(std::string body) {
  Reply r = Reply::text(200, std::move(body));
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// The web site's sign-in page: `script` runs with `cb` (the callback address) and `token`.
std::string signin_page(const std::string& token, const std::string& script) {
  return "<!doctype html><html><body><p id=\"s\">signing in</p><script>\n"
         "const cb = new URLSearchParams(location.search).get('cb');\n"
         "const token = " +
         nlohmann::json(token).dump() + ";\n" + script + "\n</script></body></html>";
}

class SigninBrowserTest : public CloudFixture {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no Chromium at " << kChromium;
    // The launcher double records the address; the test hands it to the browser.
    services().web_origin = web_.url();
  }

  // The browser's command line: with `screenshot`, it draws the page into that file once it
  // has loaded; without, it dumps the page after `virtual_time` of page time has run its
  // scripts (each profile folder serves one browser at a time).
  std::vector<std::string> chromium(const std::string& url, const std::string& profile,
                                    std::vector<std::string> extra = {},
                                    const std::string& screenshot = "") {
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir_ / profile).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (screenshot.empty()) {
      argv.push_back("--virtual-time-budget=5000");
      argv.push_back("--dump-dom");
    } else {
      argv.push_back("--window-size=800,600");
      argv.push_back("--screenshot=" + screenshot);
    }
    argv.push_back(url);
    return argv;
  }

  // Runs Chromium on `url` until it has loaded it and run its scripts.
  void browse(const std::string& url, std::vector<std::string> extra = {}) {
    ChildProcess browser(chromium(url, "chromium", std::move(extra)));
    ASSERT_TRUE(browser.started());
    drain(browser);
  }

  // Chromium ends by itself once the page is dumped or drawn; the output ends with it.
  static void drain(ChildProcess& browser) {
    while (browser.read_line(60s)) {
    }
  }

  StandInServer web_;
};

TEST_F(SigninBrowserTest, APublicSiteHandsOverByNavigatingToTheCallback) {
  auto pair = auth_.issue(kAnn);
  web_.on("GET", "/auth/signin/",
          html(signin_page(pair.access,
                           "location.replace(cb + '?access_token=' + "
                           "encodeURIComponent(token) + '&refresh_token=" +
                               pair.refresh + "');")));
  ASSERT_TRUE(cloud::start_signin(*cloud(), cloud::SigninPage::Signin, std::nullopt));
  // The stand-in site counts as public, as the real one does.
  const std::string host = "127.0.0.1:" + std::to_string(web_.port());
  browse(opened().back(), {"--ip-address-space-overrides=" + host + "=public"});
  ASSERT_TRUE(eventually([&] { return session_->access_token().has_value(); }));
  EXPECT_EQ(session_->access_token(), pair.access);
  EXPECT_EQ(session_->refresh_token(), pair.refresh);
  EXPECT_EQ(events("sorv:signin-success").size(), 1u);
}

TEST_F(SigninBrowserTest, ALoopbackSitePostsAfterThePreflight) {
  auto pair = auth_.issue(kAnn);
  web_.on("GET", "/auth/create/",
          html(signin_page(pair.access,
                           "fetch(cb, {method: 'POST', headers: {'Content-Type': "
                           "'application/json'}, body: JSON.stringify({access_token: "
                           "token})}).then(r => r.text()).then(t => { "
                           "document.getElementById('s').textContent = t; });")));
  ASSERT_TRUE(cloud::start_signin(*cloud(), cloud::SigninPage::Create, std::nullopt));
  browse(opened().back());
  ASSERT_TRUE(eventually([&] { return session_->access_token().has_value(); }));
  EXPECT_EQ(session_->access_token(), pair.access);
  EXPECT_EQ(events("sorv:signin-success").size(), 1u);
}

TEST_F(SigninBrowserTest, AnotherSitesPostStoresNothing) {
  auto pair = auth_.issue(kAnn);
  StandInServer other;
  other.on("GET", "/evil",
           html(signin_page(pair.access,
                            "fetch(cb, {method: 'POST', headers: {'Content-Type': "
                            "'application/json'}, body: JSON.stringify({access_token: "
                            "token})});")));
  ASSERT_TRUE(cloud::start_signin(*cloud(), cloud::SigninPage::Signin, std::nullopt));
  const std::string opened_url = opened().back();
  const std::string cb = opened_url.substr(opened_url.find("cb=") + 3);
  browse(other.url() + "/evil?cb=" + cb);
  EXPECT_FALSE(session_->access_token());
  EXPECT_TRUE(events("sorv:signin-success").empty());
}

TEST_F(SigninBrowserTest, TheFailurePageInEachLanguage) {
  // Into the test's own temporary folder: the pages are looked at while the test is being
  // written, not kept.
  const fs::path shots = dir_ / "signin-pages";
  fs::create_directories(shots);
  // The page is static: the six browsers draw it side by side, each in its own profile.
  struct Shot {
    std::string lang;
    fs::path file;
    std::unique_ptr<StandInServer> page;
    std::unique_ptr<ChildProcess> browser;
  };
  std::vector<Shot> runs;
  for (const char* lang : {"en", "es", "fr", "de", "pt", "ja"}) {
    Shot run{lang, shots / (std::string("failure-") + lang + ".png"),
             std::make_unique<StandInServer>(), nullptr};
    run.page->on("GET", "/failed", html(cloud::signin_failure_page(lang)));
    run.browser = std::make_unique<ChildProcess>(chromium(
        run.page->url() + "/failed", std::string("chromium-") + lang, {}, run.file.string()));
    ASSERT_TRUE(run.browser->started()) << lang;
    runs.push_back(std::move(run));
  }
  // Chromium writes the screenshot before it ends, and may close its output before that: each
  // browser is waited for until it has ended (the limit only stops a browser that hangs).
  for (auto& run : runs) {
    drain(*run.browser);
    const auto status = run.browser->wait_exit(5min);
    ASSERT_TRUE(status.has_value()) << run.lang << ": the browser did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << run.lang << ": the browser ended with status " << *status;
    EXPECT_TRUE(fs::exists(run.file) && fs::file_size(run.file) > 1000) << run.lang;
  }
}

}  // namespace
}  // namespace sorv_test
