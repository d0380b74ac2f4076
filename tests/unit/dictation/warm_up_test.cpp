#include "dictation/warm_up.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"
#include "support/log_capture.h"
#include "support/manual_ticker.h"
#include "support/stand_in_server.h"
#include "support/take_link_double.h"
#include "support/test_support.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::Reply;
using sorv_test::StandInAuth;
using sorv_test::StandInBackend;

// A recording take with a signed-in user; time between passes moves only when the test says.
class WarmUp : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<SessionStore>(mp_.files, mp_.protector);
    store_->load(dir_.path());
    auth_.set_now([clock = mp_.clock] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock->now_wall().time_since_epoch())
          .count();
    });
    auth_.add_user("ann@example.com", "pw");
    auto pair = auth_.issue("ann@example.com");
    ASSERT_TRUE(store_->store_access_token(pair.access));
    ASSERT_TRUE(store_->store_refresh_token(pair.refresh));
    // The backend accepts only tokens that auth_ issued, so each warm-up request must carry the
    // stored access token.
    backend_.check_tokens_with(&auth_);
    runtime_ = std::make_shared<Runtime>(2, 4);
    session_ = std::make_unique<AuthSession>(AuthSession::Options{
        {auth_.url(), "k"}, store_, mp_.clock, runtime_, [](auto&&...) {}});
    env_.runtime = runtime_;
    env_.app = std::make_shared<platform::RecordingAppHandle>();
    env_.clock = mp_.clock;
    env_.take = take_;
    env_.relay = &relay_;
    env_.session = store_.get();
    env_.auth = session_.get();
    env_.telemetry = [](auto&&...) {};
    // The task is started for take 1 and compares it with this counter; any other value ends the
    // task at its next check, and a false recording flag does the same.
    take_->counter = 1;
    take_->recording = true;
  }

  // Starts the task for `take`; the returned future is ready when it has ended.
  std::future<void> start(std::uint64_t take, const std::string& url) {
    // The promise is held by a shared_ptr that the end callback captures by value, because that
    // callback may run on a runtime thread after start has returned.
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    // Each pause is routed to ticker_, so the task resumes only once advance has covered the
    // requested duration.
    spawn_warm_up(
        env_, take, url, [this](std::chrono::milliseconds d) { return ticker_.wait(d); },
        [ended] { ended->set_value(); });
    return future;
  }
  // Lets the task finish its pass and reach its next pause.
  void await_pause() { ASSERT_TRUE(ticker_.wait_pending(1)); }

  sorv_test::TempDir dir_;
  platform::MemoryPlatform mp_;
  std::shared_ptr<SessionStore> store_;
  StandInAuth auth_;
  StandInBackend backend_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<AuthSession> session_;
  Relay relay_;
  std::shared_ptr<sorv_test::RecordingTakeLink> take_ =
      std::make_shared<sorv_test::RecordingTakeLink>();
  sorv_test::ManualTicker ticker_;
  // env_ keeps raw pointers to relay_, the store and the session, and it is declared after them so
  // it is destroyed first.
  RelayEnv env_;
};

TEST_F(WarmUp, TwentyFiveSecondTakeSendsThreeRequestsAndNoneAfterItStops) {
  // The base URL ends in "//", yet every request target checked below is exactly /transcribe/warm,
  // so the slashes never reach the path.
  auto ended = start(1, backend_.url() + "//");
  // One request per pass, with passes 10 s apart: at 0 s, 10 s and 20 s the count reads 1, 2 and
  // 3.
  for (int pass = 1; pass <= 3; ++pass) {
    await_pause();
    EXPECT_EQ(backend_.count("POST", "/transcribe/warm"), static_cast<std::size_t>(pass));
    EXPECT_TRUE(take_is_warm(relay_, 1));
    if (pass < 3) ticker_.advance(10s);
  }
  // At 30 s, the time of the next pass, the task finds recording false and ends without sending a
  // fourth request.
  ticker_.advance(5s);  // 25 s: the take stops recording
  take_->recording = false;
  ticker_.advance(5s);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(backend_.count("POST", "/transcribe/warm"), 3u);
  for (const auto& r : backend_.requests("POST", "/transcribe/warm")) {
    EXPECT_EQ(r.target, "/transcribe/warm");
    // Each request carries the access token currently in the store as a Bearer header, with an
    // empty body.
    EXPECT_EQ(r.header("Authorization"), "Bearer " + *store_->access_token());
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(WarmUp, NewerTakeEndsTheOlderTaskAtItsNextCheck) {
  auto first = start(1, backend_.url());
  await_pause();
  // Take 1's task is paused; take 2 is not warm yet, because only take 1's task has run.
  take_->counter = 2;  // a second take starts while the first task waits
  EXPECT_FALSE(take_is_warm(relay_, 2));
  // After the 10 s pause the task sees counter 2 instead of 1 and ends after its single request.
  ticker_.advance(10s);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(backend_.count("POST", "/transcribe/warm"), 1u);
}

TEST_F(WarmUp, EveryOutcomeIsOnlyLoggedAndStillMarksTheTakeWarm) {
  StandInBackend slow;
  // The reply comes after 400 ms while warm_limit is 100 ms, so this case sees no answer and logs
  // "failed after".
  slow.on("POST", "/transcribe/warm", Reply::text(200, "").after(400ms));
  env_.tuning.warm_limit = 100ms;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string url;
    std::string log_start;  // empty: nothing logged, nothing sent
  };
  const std::vector<Case> cases = {
      {"not found", [&] { backend_.queue("POST", "/transcribe/warm", Reply::text(404, "")); },
       backend_.url(), "info warm-up 404 in "},
      {"no answer in time", [] {}, slow.url(), "info warm-up failed after "},
      {"signed out", [&] { ASSERT_TRUE(store_->clear()); }, backend_.url(), ""},
  };
  // Each case gets its own take number (11, 12, 13), so a warm mark can only come from that case.
  std::uint64_t take = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    take_->counter = ++take;
    // Requests are counted before the start, so the signed-out case can show that nothing was
    // sent.
    const std::size_t sent_before = backend_.requests().size();
    sorv_test::LogCapture log;
    auto ended = start(take, c.url);
    await_pause();
    // Even a 404, a timeout or a missing token leaves the take marked warm.
    EXPECT_TRUE(take_is_warm(relay_, take));
    // Recording is switched off before the pause ends so the task stops after one pass, and it is
    // switched back on for the next case.
    take_->recording = false;
    ticker_.advance(10s);
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    take_->recording = true;
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.find("warm-up") != std::string::npos) lines.push_back(line);
    }
    if (c.log_start.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(backend_.requests().size(), sent_before);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.log_start)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace sorv_lib
