#include <gtest/gtest.h>

#include "dictation/take.h"
#include "unit/dictation/take_rig.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::take_audio;
using sorv_test::TakeRig;

// A latched take watched through time that the test moves half a second at a time, feeding
// the recording as the capture thread would. Own keys transcribe (the Groq stand-in), so no
// warm-up joins the watchers' waits.
class WatchedTake {
 public:
  explicit WatchedTake(desktop::Latch latch) {
    groq.set_transcript(" hello there ", "en");
    auto services = rig.take->services();
    services.provider_hosts.groq = groq.url();
    take = Take::create(services);
    rig.set_settings([](Settings& s) {
      s.proxy_url.reset();
      s.polish_enabled = false;
    });
    EXPECT_TRUE(rig.keys->set_secret(Provider::Groq, "gsk-1"));
    rig.latch.store(latch);
    EXPECT_TRUE(rig.run(take->start_dictation()));
    // Both watchers and the limit wait for their first tick.
    EXPECT_TRUE(rig.ticker.wait_pending(3));
  }
  ~WatchedTake() {
    rig.ticker.drop_waits();
    rig.runtime->shutdown();
  }

  // Moves time on in half-second steps, feeding `audio` (16 kHz) as it goes, until the take
  // has ended or `limit` has passed. When the take ended: its elapsed time.
  std::optional<std::chrono::milliseconds> run(const std::vector<float>& audio,
                                               std::chrono::milliseconds limit) {
    for (std::chrono::milliseconds t = 0ms; t < limit; t += 500ms) {
      const std::size_t from = static_cast<std::size_t>(t.count()) * 16;
      const std::size_t to = std::min(audio.size(), from + 8000);
      std::vector<float> chunk(8000, 0.0005f);
      if (from < to) std::copy(audio.begin() + from, audio.begin() + to, chunk.begin());
      rig.feed(chunk);
      rig.mp.clock->advance(500ms);
      rig.ticker.advance(500ms);
      // The tick has run once every task waits again (the watchers and the limit), or once
      // the take has ended and its stop has been seen through.
      for (int i = 0; i < 500 && rig.fields->recording.get(); ++i) {
        if (rig.ticker.wait_pending(3, 10ms)) break;
      }
      if (!rig.fields->recording.get()) {
        for (int k = 0; k < 500 && rig.fields->take_started.get(); ++k) {
          std::this_thread::sleep_for(10ms);
        }
        return t + 500ms;
      }
    }
    return std::nullopt;
  }

  TakeRig rig;
  sorv_test::StandInProvider groq{sorv_test::StandInProvider::Kind::Groq, "gsk-1"};
  std::shared_ptr<Take> take;
};

// Speech for `speech` s after 0.5 s, then faint noise to the end.
std::vector<float> spoken(double speech, double total) {
  return take_audio(0.5, speech, std::max(0.0, total - speech - 0.5));
}

TEST(Watchers, TimelinesOfLatchedTakes) {
  struct Case {
    const char* name;
    desktop::Latch latch;
    std::vector<float> audio;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> ends_at;  // none: still recording at the limit
    std::chrono::milliseconds within;                  // how far from ends_at it may be
    bool sent;                                         // else discarded
    const char* telemetry;
  };
  const Case cases[] = {
      {"tap, silence: discarded at 8 s", desktop::Latch::Tap, {}, 15s, 8000ms, 0ms, false,
       R"({"seconds":8,"spoke":false,"tap":true})"},
      // About 2.5 s after the last word the window holds less than 150 ms of speech.
      {"tap, 3 s of speech: sent once quiet", desktop::Latch::Tap, spoken(3, 20), 15s, 6000ms,
       1000ms, true, R"({"seconds":6,"spoke":true,"tap":true,"confirmed":true})"},
      {"hands-free, silence: discarded at 20 s", desktop::Latch::HandsFree, {}, 40s, 20000ms, 0ms,
       false, R"({"seconds":20,"spoke":false})"},
      // Speech until 10.5 s: at 25 s the last 20 s still hold it, at 30 s they do not.
      {"hands-free, speech then quiet: sent no earlier than 20 s", desktop::Latch::HandsFree,
       spoken(10, 60), 60s, 30000ms, 0ms, true,
       R"({"seconds":30,"spoke":true,"confirmed":true})"},
      {"hands-free, talking on", desktop::Latch::HandsFree, take_audio(0, 45, 0), 45s,
       std::nullopt, 0ms, false, nullptr},
      {"held: never ended by a watcher", desktop::Latch::None, {}, 25s, std::nullopt, 0ms, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedTake w(c.latch);
    const auto ended = w.run(c.audio, c.limit);
    ASSERT_EQ(ended.has_value(), c.ends_at.has_value());
    if (ended) {
      EXPECT_GE(*ended, *c.ends_at - c.within);
      EXPECT_LE(*ended, *c.ends_at + c.within);
    }
    const auto autostop = w.rig.telemetry_named("mic.silence_autostop");
    if (!c.telemetry) {
      EXPECT_TRUE(autostop.empty());
      continue;
    }
    ASSERT_EQ(autostop.size(), 1u);
    // The tap take's speech end varies by a tick: compare seconds within `within`.
    auto got = autostop[0];
    auto want = nlohmann::ordered_json::parse(c.telemetry);
    EXPECT_NEAR(got["seconds"].get<int>(), want["seconds"].get<int>(), c.within.count() / 1000);
    got["seconds"] = want["seconds"];
    EXPECT_EQ(got.dump(), want.dump());
    EXPECT_EQ(w.rig.injector->calls().size(), c.sent ? 1u : 0u);
    // The discard shows its notice after the recorder has stopped.
    for (int i = 0; i < 500 && !c.sent && w.rig.app->events_named("sorv:mic").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const auto mic = w.rig.app->events_named("sorv:mic");
    if (c.sent) {
      EXPECT_TRUE(mic.empty());
    } else {
      ASSERT_EQ(mic.size(), 1u);
      EXPECT_EQ(mic[0].payload.dump(),
                R"({"kind":"no_sound","device":null,"lang":"en","repeated":false})");
      EXPECT_EQ(w.rig.latch.load(), desktop::Latch::None);
    }
  }
}

TEST(Watchers, ALatchedTakeWhoseSendingFailsShowsTheError) {
  for (desktop::Latch latch : {desktop::Latch::Tap, desktop::Latch::HandsFree}) {
    SCOPED_TRACE(static_cast<int>(latch));
    WatchedTake w(latch);
    w.groq.on("POST", w.groq.stt_path(), sorv_test::Reply::text(500, "down"));
    ASSERT_TRUE(w.run(spoken(3, 60), 60s));
    for (int i = 0; i < 500 && w.rig.app->events_named("sorv:error").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const auto errors = w.rig.app->events_named("sorv:error");
    ASSERT_EQ(errors.size(), 1u);
    // The text a held take's failure shows.
    EXPECT_EQ(errors[0].payload, fmt_app_error(AppError::missing_key("Groq or OpenAI")));
    EXPECT_TRUE(w.rig.injector->calls().empty());
  }
}

TEST(Watchers, ADiscardNeverTakesANewerTake) {
  // A watcher decided to discard take 1, but the user stopped it and started take 2 before
  // the discard ran: take 2 records on.
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe", sorv_test::StandInBackend::relay_reply("a", "A."));
  ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
  rig.next_samples = take_audio(0.2, 1.0, 0.2);
  ASSERT_TRUE(rig.start());
  ASSERT_EQ(rig.take->current_take(), 2u);
  rig.run(rig.take->discard_take(1));
  EXPECT_TRUE(rig.fields->recording.get());
  EXPECT_TRUE(rig.fields->take_started.get());
  EXPECT_TRUE(rig.fields->recorder.read([](const auto& r) { return r.has_value(); }));
  EXPECT_TRUE(rig.app->events_named("sorv:mic").empty());
  // The current take's own discard works.
  rig.run(rig.take->discard_take(2));
  EXPECT_FALSE(rig.fields->recording.get());
  EXPECT_FALSE(rig.fields->take_started.get());
}

TEST(Watchers, ATakeIsSentAtTheTenMinuteLimit) {
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe", sorv_test::StandInBackend::relay_reply("a", "All of it."));
  rig.next_samples = take_audio(1, 30, 1);
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.ticker.wait_pending(4));  // the watchers, the limit, the warm-up
  rig.mp.clock->advance(std::chrono::minutes(10));
  rig.ticker.advance(std::chrono::minutes(10) - 1ms);
  ASSERT_TRUE(rig.ticker.wait_pending(3));
  EXPECT_TRUE(rig.fields->recording.get());
  rig.ticker.advance(1ms);
  // "sorv:final" follows the delivery: once it is there, the take has been seen through.
  for (int i = 0; i < 500 && rig.app->events_named("sorv:final").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "All of it.");
  EXPECT_FALSE(rig.fields->recording.get());
  EXPECT_EQ(rig.app->events_named("sorv:final").at(0).payload["duration_ms"], 600'000);
}

}  // namespace
}  // namespace sorv_lib
