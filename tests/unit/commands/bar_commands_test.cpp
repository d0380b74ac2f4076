// The bar commands through the dispatcher over the memory shell.
#include <gtest/gtest.h>

#include "dictation/bar.h"
#include "platform/memory/fake_clock.h"
#include "platform/memory/memory_app_shell.h"
#include "unit/commands/command_fixture.h"

namespace sorv_lib::commands {
namespace {

class BarCommandsTest : public sorv_test::CommandFixture {
 protected:
  // One 1280×800 monitor at scale 1.0, with a work area that covers the whole screen; the position
  // checked after showing the bar is measured against these numbers.
  BarCommandsTest() {
    shell->set_monitors({{.name = "L",
                          .x = 0,
                          .y = 0,
                          .width = 1280,
                          .height = 800,
                          .work_x = 0,
                          .work_y = 0,
                          .work_width = 1280,
                          .work_height = 800,
                          .scale = 1.0}});
    // The bar is built over the test's own memory shell with a fake clock, so the show and hide
    // commands act on windows the test can inspect.
    dictation::BarContext context;
    context.shell = shell;
    context.clock = std::make_shared<platform::FakeClock>();
    context.spec = {
        .label = "sorv-bar", .page = "sorv-bar.html", .title = "Sorvanel Bar", .visible = false};
    // The spec starts the bar hidden, so the first show_sorv_bar is what makes the "sorv-bar"
    // window visible.
    state->bar = std::make_shared<dictation::Bar>(std::move(context));
  }
  std::shared_ptr<platform::MemoryAppShell> shell = std::make_shared<platform::MemoryAppShell>();
};

TEST_F(BarCommandsTest, ShowAndHideRunAtOnceOnTheBars) {
  auto shown = invoke("show_sorv_bar");
  EXPECT_TRUE(shown.answered_at_once);
  EXPECT_EQ(shown.get().json, "null");
  EXPECT_TRUE(shell->window_visible("sorv-bar"));
  // The position follows from the single monitor set up in the constructor; changing that monitor
  // changes this expected point.
  EXPECT_EQ(shell->window("sorv-bar")->position, (platform::PhysicalPoint{480, 698}));

  // hide_sorv_bar also answers null, so result_of is compared with a JSON null.
  EXPECT_EQ(result_of("hide_sorv_bar"), nullptr);
  EXPECT_FALSE(shell->window_visible("sorv-bar"));

  // A bar that cannot be shown even when rebuilt: the error's text.
  shell->fail_next("show", "sorv-bar", 2, "no window system");
  // The shell fails the next two "show" calls on "sorv-bar", so even the rebuilt bar fails; the
  // reply gives the label, the operation and the shell's text.
  EXPECT_EQ(error_of("show_sorv_bar"), "sorv-bar show: no window system");

  // With no bar in the state, the command is still found in the table and answers with its own
  // refusal instead of reaching the shell.
  state->bar.reset();
  EXPECT_EQ(error_of("hide_sorv_bar"), "the bar windows are not part of this process");
}

TEST_F(BarCommandsTest, ClipReadsItsFourNumbersAndChangesNothing) {
  const auto calls = shell->window_calls();
  // Both whole and fractional numbers are accepted for the four keys, and the answer is null.
  EXPECT_EQ(result_of("sorv_bar_clip", {{"x", 1}, {"y", 2.5}, {"w", 300}, {"h", 40}}), nullptr);
  // Equal window-call records before and after show that the clip command made no window call.
  EXPECT_EQ(shell->window_calls(), calls);
  // Leaving out h gives the standard missing-key text, named under the key h.
  EXPECT_EQ(error_of("sorv_bar_clip", {{"x", 1}, {"y", 2.5}, {"w", 300}}),
            "invalid args `h` for command `sorv_bar_clip`: command sorv_bar_clip missing required "
            "key h");
  // A string where a number is expected fails, and the message names the key x.
  EXPECT_NE(error_of("sorv_bar_clip", {{"x", "1"}, {"y", 2}, {"w", 3}, {"h", 4}}).find("`x`"),
            std::string::npos);
}

}  // namespace
}  // namespace sorv_lib::commands
