// The direct clipboard write and its restore thread.
#include <gtest/gtest.h>

#include "desktop/clipboard.h"
#include "unit/desktop/delivery_rig.h"

using namespace sorv_lib;
using platform::Selection;
using sorv_test::DeliveryRig;
using namespace std::chrono_literals;

// Each case starts a fresh rig and pastes "dictated" over an optional earlier text. It then runs
// the one queued restore job. That job must wait 1500 ms on the fake clock. It puts the old text
// back only when nothing happened meanwhile. Otherwise it leaves the clipboard as it stands and
// records the reason and tier in inject.restore_skipped.
TEST(ClipboardTest, RestoreBringsBackThePreviousTextOnlyWhenNobodyTouchedIt) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    // What happens during the 1.5 s: another program's copy, a change we are not told of,
    // or a read that gets no answer.
    enum { Nothing, OtherCopies, SilentChange, Unreadable } meanwhile;
    // std::nullopt here expects the clipboard to hold no text at all, not an empty string.
    std::optional<std::string> after;
    std::string skipped;  // the restore_skipped properties, "" for none
  };
  const Case cases[] = {
      {"restored", "before", Case::Nothing, "before", ""},
      {"nothing to restore leaves it empty", std::nullopt, Case::Nothing, std::nullopt, ""},
      {"the user copied", "before", Case::OtherCopies, "theirs",
       R"({"reason":"seq_changed","tier":"eager"})"},
      {"changed under us", "before", Case::SilentChange, "dictated",
       R"({"reason":"seq_changed","tier":"eager"})"},
      {"text unreadable", "before", Case::Unreadable, "dictated",
       R"({"reason":"text_changed","tier":"eager"})"},
  };
  for (const auto& c : cases) {
    DeliveryRig rig;
    // With no earlier text the clipboard starts empty, so the second case checks that the restore
    // writes nothing rather than some text.
    if (c.before) rig.clipboard->other_program_sets(Selection::Clipboard, *c.before);
    ASSERT_TRUE(desktop::paste_direct(*rig.delivery, "dictated", true, desktop::PasteRoute::CtrlV))
        << c.what;
    EXPECT_EQ(rig.input->calls(), std::vector<std::string>{"keys ctrl+v"});
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, "dictated");
    // The restore is spawned, not run inline. The rig only queues it, so the switch below can
    // change the clipboard before the job runs.
    ASSERT_EQ(rig.jobs->size(), 1u);

    switch (c.meanwhile) {
      case Case::Nothing:
        break;
      case Case::OtherCopies:
        rig.clipboard->other_program_sets(Selection::Clipboard, "theirs");
        break;
      case Case::SilentChange:
        rig.clipboard->bump_sequence(Selection::Clipboard);
        break;
      case Case::Unreadable:
        rig.clipboard->fail_reads(true);
        break;
    }
    const auto start = rig.clock->now_monotonic();
    rig.run_jobs();
    // The wait is exact because the rig's sleep advances the fake clock instead of blocking. Any
    // other sleep inside the job would show up here.
    EXPECT_EQ(rig.clock->now_monotonic() - start, 1500ms) << c.what;
    rig.clipboard->fail_reads(false);
    EXPECT_EQ(rig.clipboard->state(Selection::Clipboard).text, c.after) << c.what;
    // An empty string expects that no restore_skipped event was recorded at all.
    EXPECT_EQ(rig.host->event("inject.restore_skipped"), c.skipped) << c.what;
  }
}

// A refused ownership fails the paste before any keystroke is sent, and a plain set fails the same
// way. An owner whose start fails is started only once. A second write fails without calling start
// again, so start_calls stays at 1.
TEST(ClipboardTest, FailedWritesAreReported) {
  DeliveryRig rig;
  rig.clipboard->fail_own("ownership refused");
  auto direct = desktop::paste_direct(*rig.delivery, "x", true, desktop::PasteRoute::CtrlV);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "ownership refused");
  EXPECT_TRUE(rig.input->calls().empty());
  EXPECT_FALSE(desktop::set_clipboard_text(*rig.delivery, "x"));

  DeliveryRig no_owner;
  no_owner.clipboard->fail_start(true);
  auto set = desktop::set_clipboard_text(*no_owner.delivery, "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(fmt_app_error(set.error()), "inject: clipboard owner unavailable");
  // An owner that could not start is never tried again.
  EXPECT_FALSE(desktop::set_clipboard_text(*no_owner.delivery, "y"));
  EXPECT_EQ(no_owner.clipboard->start_calls(), 1);
}
