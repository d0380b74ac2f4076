// Notices for the main window held until its page shows its first view.
#include "platform/held_notices.h"

#include <gtest/gtest.h>

#include "platform/memory/recording_app_handle.h"

namespace sorv_lib::platform {
namespace {

TEST(HeldNotices, HeldUntilTheMainPageListensThenSentInOrderAndAtOnce) {
  auto app = std::make_shared<RecordingAppHandle>();
  HeldNotices notices(app);
  std::string language = "en";
  int made = 0;
  notices.post("sorv:recovered", [&] {
    ++made;
    return nlohmann::ordered_json{{"count", 1}, {"lang", language}};
  });
  notices.post("sorv:error", [&] { return nlohmann::ordered_json("kept: 2"); });
  EXPECT_FALSE(notices.listening());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(made, 0);  // made when it goes out, in the language of that moment

  language = "fr";
  notices.page_listening();
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[0].name, "sorv:recovered");
  EXPECT_EQ(app->events()[0].payload["lang"], "fr");
  EXPECT_EQ(app->events()[0].window, "");  // to every window
  EXPECT_EQ(app->events()[1].name, "sorv:error");

  // Once the page listens, a notice goes out at once; a second report sends nothing again.
  notices.page_listening();
  notices.post("sorv:error", [] { return nlohmann::ordered_json("later"); });
  ASSERT_EQ(app->events().size(), 3u);
  EXPECT_EQ(app->events()[2].payload, "later");
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace sorv_lib::platform
