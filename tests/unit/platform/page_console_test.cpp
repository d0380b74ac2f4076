// The level each kind of message of the pages' console is logged at: only what is wrong with the
// pages themselves (an uncaught exception, a load the content-security policy refused) at
// warning, so that a run against a backend it cannot reach keeps its log quiet.
#include <gtest/gtest.h>

#include "platform/linux/desktop/page_console.h"

namespace sorv_lib::platform {
namespace {

using enum ConsoleSource;
using enum ConsoleLevel;

struct Case {
  const char* what;
  ConsoleSource source;
  ConsoleLevel level;
  const char* text;
  spdlog::level::level_enum logged;
};

TEST(PageConsole, EachKindOfMessageIsLoggedAtItsLevel) {
  const Case cases[] = {
      {"uncaught exception", JavaScript, Error, "TypeError: undefined is not an object",
       spdlog::level::warn},
      {"unhandled rejection", JavaScript, Error, "Unhandled Promise Rejection: Error: boom",
       spdlog::level::warn},
      {"policy refusal", Security, Error,
       "Refused to load http://x/a.png because it does not appear in the img-src directive of the "
       "Content Security Policy.",
       spdlog::level::warn},
      {"refused inline script", JavaScript, Error,
       "Refused to execute a script because its hash, its nonce, or 'unsafe-inline' does not "
       "appear in the script-src directive of the Content Security Policy.",
       spdlog::level::warn},
      {"host not resolved", Security, Error,
       "Error resolving \"api.sorvanel.app\": Name or service not known", spdlog::level::debug},
      {"fetch refused", JavaScript, Error,
       "Fetch API cannot load https://api.sorvanel.app/telemetry/event due to access control "
       "checks.",
       spdlog::level::debug},
      {"xhr refused", JavaScript, Error,
       "XMLHttpRequest cannot load https://x/ due to access control checks.", spdlog::level::debug},
      {"origin not allowed", Security, Error,
       "Origin sorv://localhost is not allowed by Access-Control-Allow-Origin. Status code: 502",
       spdlog::level::debug},
      {"resource failed", Network, Error, "Failed to load resource: Could not connect",
       spdlog::level::debug},
      {"page's console.error", ConsoleApi, Error, "TypeError: looks like an exception",
       spdlog::level::debug},
      {"page's console.log", ConsoleApi, Log, "Refused to do something", spdlog::level::debug},
      {"script warning", JavaScript, Warning, "deprecated API", spdlog::level::debug},
      {"other", Other, Info, "something", spdlog::level::debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_log_level({c.source, c.level, c.text}), c.logged) << c.what;
  }
}

}  // namespace
}  // namespace sorv_lib::platform
