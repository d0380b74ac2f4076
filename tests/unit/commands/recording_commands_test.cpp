/*
 * Drives the dispatcher's recording commands (start, stop, cancel and the bar-notice settle)
 * against a take built over the TakeRig's doubles. The fixture builds one Take whose recorder
 * slot, recording flag and take-start marker point into the dispatcher's own state, so whatever
 * the take writes is what the commands and assertions read. Each test then invokes commands and
 * checks the rig's latch, the injector's calls, the bar's calls and the "sorv:state" events that a
 * take passes through.
 */
#include <gtest/gtest.h>

#include "store/queries.h"
#include "unit/commands/command_fixture.h"
#include "unit/dictation/take_rig.h"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;
using sorv_lib::desktop::Latch;

// The dispatcher's state with a take over the rig's doubles, working on the state's own
// recorder slot, recording flag and busy marker.
class RecordingCommands : public CommandFixture {
 protected:
  // Built from the rig's own services, so the take talks to the rig's backend, injector, bar and
  // clock, with only the slots and the app events replaced.
  RecordingCommands() {
    auto services = rig.take->services();
    services.slots.recorder = state->recorder;
    // The aliasing shared_ptr constructor shares ownership with `state` but points at its member,
    // so the take writes straight into `state->recording` and keeps the whole state alive while it
    // holds the pointer.
    services.slots.recording =
        std::shared_ptr<sorv_lib::Locked<bool>>(state, &state->recording);
    services.slots.take_started =
        std::shared_ptr<sorv_lib::Locked<std::optional<sorv_lib::platform::MonoTime>>>(
            state, &state->take_started);
    services.app = events;
    state->take = sorv_lib::Take::create(services);
  }
  // The body runs before the members are destroyed, so the take built from `rig`'s services is
  // released while `rig` still exists.
  ~RecordingCommands() override { state->take.reset(); }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    // Payloads in the order they were emitted, so a test can compare the whole sequence of states
    // a take went through.
    for (const auto& e : events->events_named("sorv:state")) out.push_back(e.payload.get<std::string>());
    return out;
  }

  TakeRig rig;
};

TEST_F(RecordingCommands, StartAndStopFromAPageMakeAHandsFreeTake) {
  // Queues one reply for the single transcribe request a stop should send; its polished text is
  // what the injector and the final event must carry.
  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("x", "From the page."));
  rig.next_samples = take_audio(0.2, 1.5, 0.2);
  EXPECT_TRUE(invoke("start_recording").get().ok);
  EXPECT_EQ(rig.latch.load(), Latch::HandsFree);
  EXPECT_TRUE(state->recording.get());
  EXPECT_TRUE(state->take_started.get());
  // A second start leaves the take running; the latch is hands-free all the same.
  rig.latch.store(Latch::Tap);
  // The second start answers null and sets the latch back to hands-free from the Tap that was just
  // stored, while the take count stays at 1.
  EXPECT_EQ(result_of("start_recording"), nullptr);
  EXPECT_EQ(rig.latch.load(), Latch::HandsFree);
  EXPECT_EQ(state->take->current_take(), 1u);

  rig.mp.clock->advance(2000ms);
  // The answer comes once the take is delivered and stored.
  auto stopped = invoke("stop_recording");
  EXPECT_FALSE(stopped.answered_at_once);
  EXPECT_EQ(stopped.get().json, "null");
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "From the page.");
  EXPECT_EQ(events->events_named("sorv:final").at(0).payload["polished_text"], "From the page.");
  // Recording, then transcribing, then idle: the full path of one delivered take.
  EXPECT_EQ(states(), (std::vector<std::string>{"recording", "transcribing", "idle"}));
  EXPECT_FALSE(state->take_started.get());
  EXPECT_EQ(rig.latch.load(), Latch::HandsFree);  // stop leaves the latch alone
}

TEST_F(RecordingCommands, AFailedStartAnswersWithItsText) {
  // With no session the start fails with the sign-in text, and the recording flag is never raised.
  ASSERT_TRUE(rig.session->clear());
  EXPECT_EQ(error_of("start_recording"), "not_signed_in: sign in to start dictating.");
  EXPECT_FALSE(state->recording.get());
}

TEST_F(RecordingCommands, CancelEndsEverythingAtOnce) {
  struct Case {
    const char* name;
    bool take_running;
  };
  // The no-take case plants a stale start marker and a Tap latch, showing that cancel clears them
  // even when nothing is recording.
  for (const auto& c : {Case{"no take", false}, Case{"during a take", true}}) {
    SCOPED_TRACE(c.name);
    events->clear();
    rig.bar->clear();
    if (c.take_running) {
      rig.next_samples = take_audio(0.2, 1.5, 0.2);
      ASSERT_TRUE(invoke("start_recording").get().ok);
    } else {
      state->take_started.set(rig.mp.clock->now_monotonic());  // a marker left behind
      rig.latch.store(Latch::Tap);
    }
    auto cancelled = invoke("cancel_recording");
    EXPECT_TRUE(cancelled.answered_at_once);
    EXPECT_EQ(cancelled.get().json, "null");
    EXPECT_FALSE(state->recording.get());
    EXPECT_FALSE(state->take_started.get());
    EXPECT_FALSE(state->recorder->read([](const auto& r) { return r.has_value(); }));
    EXPECT_EQ(rig.latch.load(), Latch::None);
    EXPECT_EQ(states().back(), "idle");
    EXPECT_EQ(rig.bar->calls().back(), "hide_if_idle");
    EXPECT_TRUE(events->events_named("sorv:latched").empty());
    EXPECT_TRUE(events->events_named("sorv:final").empty());
  }
  // Neither case sent a transcribe request or injected text, so cancel throws the audio away
  // instead of delivering it.
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
  EXPECT_TRUE(rig.injector->calls().empty());
}

TEST_F(RecordingCommands, SettleHidesTheBarOnlyWhenIdleAndTheNoticeIsOld) {
  auto settle = [&] {
    rig.bar->clear();
    auto inv = invoke("settle_sorv_bar_notice");
    EXPECT_TRUE(inv.answered_at_once);
    EXPECT_EQ(inv.get().json, "null");
    // A settle counts as hiding only when the bar got exactly one call, "hide_if_idle".
    return rig.bar->calls() == std::vector<std::string>{"hide_if_idle"};
  };
  EXPECT_TRUE(settle());  // no notice ever, no take
  state->take->emit_error("boom");
  // 1500 ms after the error the notice is still too recent to hide; the further 500 ms (2000 ms in
  // all) makes it old enough.
  rig.mp.clock->advance(1500ms);
  EXPECT_FALSE(settle());
  rig.mp.clock->advance(500ms);
  EXPECT_TRUE(settle());
  // A start marker means a take is still processing, so even an old notice leaves the bar shown.
  state->take_started.set(rig.mp.clock->now_monotonic());  // processing
  EXPECT_FALSE(settle());
}

}  // namespace
}  // namespace sorv_test
