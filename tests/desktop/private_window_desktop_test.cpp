// Private browser windows on the X session of with-desktop.sh: Debian's Chromium gives an
// incognito window the same title, class and role as any other window; only its accessibility
// tree names the window "... (Incognito)", and only while its accessibility is switched on.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/app_context.h"
#include "dictation/take_rules.h"
#include "platform/accessibility.h"
#include "platform/desktop_windows.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::ChildProcess;
using sorv_test::eventually;

// A Chromium window on about:blank in a profile of its own; `private_window` opens it
// incognito. `accessible` switches Chromium's accessibility on the way a desktop does for
// assistive technology.
std::unique_ptr<ChildProcess> chromium(const std::filesystem::path& profile, bool private_window,
                                       bool accessible) {
  std::vector<std::string> argv = {"env"};
  if (accessible) argv.push_back("ACCESSIBILITY_ENABLED=1");
  for (const char* a :
       {"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"}) {
    argv.push_back(a);
  }
  argv.push_back("--user-data-dir=" + profile.string());
  if (private_window) argv.push_back("--incognito");
  argv.push_back("about:blank");
  return std::make_unique<ChildProcess>(argv);
}

TEST(PrivateWindowDesktopTest, ChromiumTellsItsIncognitoWindowsOnlyThroughAccessibility) {
  if (!sorv_test::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  if (sorv_test::run_command("command -v chromium").exit_code != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  struct Case {
    const char* what;
    bool private_window;
    bool accessible;
    bool told_private;
  };
  for (const Case& c : {Case{"incognito, accessibility on", true, true, true},
                        Case{"ordinary window, accessibility on", false, true, false},
                        Case{"incognito, accessibility off", true, false, false}}) {
    SCOPED_TRACE(c.what);
    sorv_test::TempDir profile;
    auto browser = chromium(profile.path(), c.private_window, c.accessible);
    auto windows = platform::make_x11_desktop_windows();
    auto accessibility = platform::make_atspi_accessibility();
    // The window is up and active, its tree (when there is one) holds the focused element.
    ASSERT_TRUE(eventually(
        [&] {
          const auto facts = windows->window_facts(windows->foreground_window());
          return facts.title == "about:blank - Chromium" && facts.known_as == "chrome.exe";
        },
        30s));
    desktop::AppContext context;
    const bool named = eventually(
        [&] {
          context = desktop::capture_app_context(*windows, *accessibility);
          return !context.accessible_window_name.empty();
        },
        c.accessible ? 20s : 3s);
    EXPECT_EQ(named, c.accessible);
    // The title is the same either way: it never tells.
    EXPECT_EQ(context.window_title, "about:blank - Chromium");
    EXPECT_FALSE(is_private_window(context.table_exe, context.window_title));
    EXPECT_EQ(is_private_window(context.table_exe, context.accessible_window_name), c.told_private)
        << context.accessible_window_name;
    browser->stop();
  }
}

}  // namespace
}  // namespace sorv_lib
