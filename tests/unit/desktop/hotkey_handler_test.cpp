// The hotkey handler's state table, event by event on an injected clock, with a recording
// take. Tasks run at once (the spawner is synchronous), so each row's take calls are final.
#include "desktop/hotkey_handler.h"

#include <gtest/gtest.h>

#include "platform/memory/fake_clock.h"
#include "platform/memory/recording_app_handle.h"
#include "support/recording_take.h"

namespace sorv_lib::desktop {
namespace {

using namespace std::chrono_literals;

// Drives HotkeyHandler through scripted sequences of presses and releases. It checks the start,
// stop and paste calls on the recording take, the latch state, the app events and the telemetry.
// The fixture reads settings, the recording flag and the language through lambdas on every event,
// so a test can change settings_ or the take's recording flag between rows and the handler sees
// the change. Time moves only when run advances the fake clock by each step's delay, so limits
// such as 399 versus 400 ms and 59 versus 61 s are exact. P, H and L shorten the three hotkey
// kinds in the step tables.
constexpr auto P = HotkeyKind::Primary;
constexpr auto H = HotkeyKind::HandsFree;
constexpr auto L = HotkeyKind::PasteLast;

// One event after `after` of quiet.
struct Step {
  // The clock advances by this amount before the event, so the times in a row add up along the
  // steps.
  std::chrono::milliseconds after;
  HotkeyKind kind;
  bool pressed;
  // true marks the event as coming from an input hook rather than the shortcut facility; hook
  // presses are never taken as key repeats, as the toggle rows show.
  bool from_hook = false;
};

// One recorded telemetry call, kept in call order.
struct Telemetry {
  std::string event;
  nlohmann::ordered_json properties;
};

class HotkeyHandlerTest : public ::testing::Test {
 protected:
  // ui_language is fixed at 'de' so the payload of the latched event is predictable. latch points
  // at the fixture's latch_, so tests set and read the very latch the handler uses.
  HotkeyHandlerTest() {
    HandlerContext context;
    context.take = take_;
    context.app = app_;
    context.clock = clock_;
    context.settings = [this] { return settings_; };
    context.recording = [this] { return take_->recording(); };
    context.ui_language = [] { return std::string("de"); };
    context.spawn = [](std::function<void()> task) { task(); };
    context.telemetry = [this](const std::string& event, nlohmann::ordered_json properties) {
      telemetry_.push_back({event, std::move(properties)});
    };
    context.latch = &latch_;
    handler_ = std::make_unique<HotkeyHandler>(std::move(context));
  }

  // No release is ever made up; a row that leaves a press without its release is how the
  // lost-release cases are built.
  void run(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      clock_->advance(step.after);
      handler_->on_hotkey_event(step.kind, step.pressed, step.from_hook);
    }
  }
  // The take calls of the start/stop kind (paste-last runs on a thread of its own).
  std::vector<std::string> takes() const {
    std::vector<std::string> out;
    for (auto& call : take_->calls()) {
      if (call != "paste") out.push_back(call);
    }
    return out;
  }

  // Read by value on each event, so assigning a field between rows takes effect at the next event.
  Settings settings_ = default_settings();
  std::shared_ptr<sorv_test::RecordingTake> take_ = std::make_shared<sorv_test::RecordingTake>();
  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::vector<Telemetry> telemetry_;
  // Shared with the handler by raw pointer; handler_ is declared last, so it is destroyed before
  // latch_.
  LatchState latch_;
  std::unique_ptr<HotkeyHandler> handler_;
};

// takes is the full expected list of start and stop calls; latch_after is the latch once every
// step has been sent.
struct HoldCase {
  const char* name;
  bool tap_latches;
  std::vector<Step> steps;
  std::vector<std::string> takes;
  Latch latch_after;
};

TEST_F(HotkeyHandlerTest, PrimaryHoldFromTheFacility) {
  // The 399 ms release counts as a tap: with tap_latches on, the take keeps running under
  // Latch::Tap, while at 400 ms it stops. While the key is held, repeated presses are ignored. A
  // press 61 s later is taken as new, as if the release had been lost, and calls start again; at
  // 59 s it is still ignored.
  const HoldCase cases[] = {
      {"hold then release", true, {{0ms, P, true}, {2s, P, false}}, {"start", "stop"}, Latch::None},
      {"release at 400 ms stops",
       true,
       {{0ms, P, true}, {400ms, P, false}},
       {"start", "stop"},
       Latch::None},
      {"release at 399 ms latches",
       true,
       {{0ms, P, true}, {399ms, P, false}},
       {"start"},
       Latch::Tap},
      {"tap without tap latching stops",
       false,
       {{0ms, P, true}, {150ms, P, false}},
       {"start", "stop"},
       Latch::None},
      {"tap, then the next press stops and its release does nothing",
       true,
       {{0ms, P, true}, {150ms, P, false}, {3s, P, true}, {100ms, P, false}},
       {"start", "stop"},
       Latch::Tap},
      {"key repeat for 5 s gives one start and one stop",
       true,
       {{0ms, P, true},
        {500ms, P, true},
        {500ms, P, true},
        {2s, P, true},
        {2s, P, true},
        {0ms, P, false}},
       {"start", "stop"},
       Latch::None},
      {"a release with no stored press does nothing", true, {{0ms, P, false}}, {}, Latch::None},
      {"a press 59 s after a lost release is ignored",
       true,
       {{0ms, P, true}, {59s, P, true}},
       {"start"},
       Latch::None},
      {"a press 61 s after a lost release is accepted",
       true,
       {{0ms, P, true}, {61s, P, true}},
       {"start", "start"},
       Latch::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any press stored by the previous row, such as the 59 and 61 s rows that end without a
    // release; any take call this causes is discarded by the clear that follows.
    handler_->on_hotkey_event(P, false, false);  // forget any stored press
    take_->clear();
    take_->set_recording(false);
    latch_.store(Latch::None);
    settings_.tap_latches = c.tap_latches;
    run(c.steps);
    EXPECT_EQ(takes(), c.takes);
    EXPECT_EQ(latch_.load(), c.latch_after);
  }
}

// A 150 ms tap latches once. That produces one event carrying kind 'tap' and the fixed language,
// and one telemetry event whose held_ms is measured on the fake clock.
TEST_F(HotkeyHandlerTest, TapLatchAnnouncesAndReportsTheHeldTime) {
  run({{0ms, P, true}, {150ms, P, false}});
  auto latched = app_->events_named("sorv:latched");
  ASSERT_EQ(latched.size(), 1u);
  EXPECT_EQ(latched[0].payload.dump(), R"({"latched":true,"kind":"tap","lang":"de"})");
  ASSERT_EQ(telemetry_.size(), 1u);
  EXPECT_EQ(telemetry_[0].event, "hotkey.tap_latched");
  EXPECT_EQ(telemetry_[0].properties, (nlohmann::ordered_json{{"held_ms", 150}}));

  latch_.store(Latch::HandsFree);
  // emit_latched reports whatever latch_ holds at the moment of the call: HandsFree becomes
  // 'hands_free', and None becomes latched false with a null kind.
  handler_->emit_latched();
  latch_.store(Latch::None);
  handler_->emit_latched();
  latched = app_->events_named("sorv:latched");
  ASSERT_EQ(latched.size(), 3u);
  EXPECT_EQ(latched[1].payload["kind"], "hands_free");
  EXPECT_EQ(latched[2].payload.dump(), R"({"latched":false,"kind":null,"lang":"de"})");
}

// With a hands-free take recording, a primary press clears the hands-free latch and calls start,
// with no stop before it.
TEST_F(HotkeyHandlerTest, PrimaryPressDuringAHandsFreeTakeRestartsAsHeld) {
  take_->set_recording(true);
  latch_.store(Latch::HandsFree);
  run({{0ms, P, true}});
  EXPECT_EQ(takes(), (std::vector<std::string>{"start"}));
  EXPECT_EQ(latch_.load(), Latch::None);
  run({{100ms, P, false}});  // state at press was "recording": no tap latch
  EXPECT_EQ(takes(), (std::vector<std::string>{"start", "stop"}));
}

struct ToggleCase {
  const char* name;
  HotkeyMode mode;
  std::vector<Step> steps;
  std::vector<std::string> takes;
};

TEST_F(HotkeyHandlerTest, TogglesHooksAndRepeats) {
  // In toggle mode each fresh facility press alternates start and stop, while releases and
  // held-key repeats do nothing. The hands-free key toggles the same way in hold mode, and a
  // repeat 61 s later counts as a new press. Two hook presses with no release between them toggle
  // twice.
  const ToggleCase cases[] = {
      {"toggle mode: presses alternate, releases do nothing",
       HotkeyMode::Toggle,
       {{0ms, P, true}, {50ms, P, false}, {1s, P, true}, {50ms, P, false}, {1s, P, true}},
       {"start", "stop", "start"}},
      {"toggle mode: a held key toggles once",
       HotkeyMode::Toggle,
       {{0ms, P, true}, {500ms, P, true}, {500ms, P, true}, {0ms, P, false}},
       {"start"}},
      {"hands-free: a held key toggles once",
       HotkeyMode::Hold,
       {{0ms, H, true}, {500ms, H, true}, {500ms, H, true}, {0ms, H, false}, {1s, H, true}},
       {"start", "stop"}},
      {"hands-free: a press 61 s after a lost release counts",
       HotkeyMode::Hold,
       {{0ms, H, true}, {61s, H, true}},
       {"start", "stop"}},
      {"hook: press starts, release stops, a short press does not latch",
       HotkeyMode::Hold,
       {{0ms, P, true, true}, {100ms, P, false, true}},
       {"start", "stop"}},
      {"hook: a hands-free press toggles",
       HotkeyMode::Hold,
       {{0ms, H, true, true}, {100ms, H, true, true}},
       {"start", "stop"}},
      {"hook in toggle mode: each press toggles",
       HotkeyMode::Toggle,
       {{0ms, P, true, true}, {100ms, P, true, true}},
       {"start", "stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds get a release, because a toggle row can leave a stored press on either P or H.
    handler_->on_hotkey_event(P, false, false);  // forget presses of the last case
    handler_->on_hotkey_event(H, false, false);
    take_->clear();
    take_->set_recording(false);
    latch_.store(Latch::None);
    settings_.hotkey_mode = c.mode;
    run(c.steps);
    EXPECT_EQ(takes(), c.takes);
  }
}

// Whether the key of a held take is down, for a take cut at its limit to wait for.
TEST_F(HotkeyHandlerTest, PrimaryHeldFollowsTheHeldKeyOnly) {
  // held_while_down is what primary_held must return between the press and the release; after the
  // release it must be false in every row.
  struct Case {
    const char* name;
    HotkeyMode mode;
    HotkeyKind kind;
    bool from_hook;
    bool held_while_down;
  };
  const Case cases[] = {
      {"facility, hold mode", HotkeyMode::Hold, P, false, true},
      {"hook, hold mode", HotkeyMode::Hold, P, true, true},
      {"facility, toggle mode", HotkeyMode::Toggle, P, false, false},
      {"the hands-free key", HotkeyMode::Hold, H, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.hotkey_mode = c.mode;
    handler_->on_hotkey_event(c.kind, true, c.from_hook);
    EXPECT_EQ(handler_->primary_held(), c.held_while_down);
    handler_->on_hotkey_event(c.kind, false, c.from_hook);
    EXPECT_FALSE(handler_->primary_held());
  }
}

// A 10 ms hands-free press and release starts the take and latches HandsFree without stopping it.
// The next press calls stop, and with stop made to fail, the failure lands in take_->errors().
TEST_F(HotkeyHandlerTest, HandsFreeStartLatchesAndFailuresReachThePages) {
  run({{0ms, H, true}, {10ms, H, false}});
  EXPECT_EQ(latch_.load(), Latch::HandsFree);
  take_->set_fail_stop(true);
  run({{1s, H, true}});
  EXPECT_EQ(take_->errors(), (std::vector<std::string>{"audio: no recorder"}));
}

// Paste-last ignores the recording state and held-key repeats, pasting once per fresh press.
// wait_for_calls is needed because the paste may land after on_hotkey_event returns. The second
// batch opens with a release of a key already released, which changes nothing.
TEST_F(HotkeyHandlerTest, PasteLastPastesOncePerPressEvenWhileRecording) {
  take_->set_recording(true);
  run({{0ms, L, true}, {500ms, L, true}, {500ms, L, true}, {0ms, L, false}});
  ASSERT_TRUE(take_->wait_for_calls(1));
  run({{0ms, L, false}, {1s, L, true}});
  ASSERT_TRUE(take_->wait_for_calls(2));
  EXPECT_EQ(take_->calls(), (std::vector<std::string>{"paste", "paste"}));
  EXPECT_TRUE(takes().empty());
}

}  // namespace
}  // namespace sorv_lib::desktop
