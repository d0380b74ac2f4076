#include "net/telemetry.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ground/build_config.h"
#include "settings/settings.h"
#include "platform/memory/memory_platform.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "support/stand_in_server.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::Reply;
using sorv_test::StandInAuth;

// A started client on a fake clock posting to the stand-in backend.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<SessionStore>(mp_.files, mp_.protector);
    install_session_store(store_);
    Settings settings = default_settings();
    settings.proxy_url = backend_.url();
    settings.user_email.reset();
    settings_ = std::make_shared<SettingsHolder>(mp_.files, "settings.json", settings);
    sources_.clock = mp_.clock;
    sources_.runtime = std::make_shared<Runtime>(2, 2);
    sources_.settings = settings_;
    // As start-up wires it: the user id claim of the stored access token.
    sources_.user_id = [this]() -> std::optional<std::string> {
      auto token = store_->access_token();
      return token ? token_user_id(*token) : std::nullopt;
    };
  }
  void TearDown() override {
    sources_.runtime->shutdown();
    install_session_store(nullptr);
  }

  // Edits a copy of the current settings and hands it back to the holder; captures made after the
  // change see it, as the proxy URL tests show.
  void change_settings(const std::function<void(Settings&)>& change) {
    Settings s = settings_snapshot(*settings_);
    change(s);
    settings_->hold(s);
  }
  void set_proxy_url(std::optional<std::string> url) {
    change_settings([&](Settings& s) { s.proxy_url = std::move(url); });
  }
  // The callback runs only for captures that are attempted; throttled or unsent ones never call
  // it, which the outcome counts in these tests rely on.
  void capture(const std::string& name, nlohmann::ordered_json props = {}) {
    telemetry_.capture(name, std::move(props), [this, name](bool delivered) {
      std::lock_guard lock(mutex_);
      outcomes_.emplace_back(name, delivered);
    });
  }
  // The names that reached the backend, sorted, once `expected` arrived and a moment passed
  // in which no more came.
  std::vector<std::string> sent(size_t expected) {
    backend_.wait_for("POST", "/telemetry/event", expected);
    // The pause lets any event that should have been held back arrive and show up as an extra
    // name; sorting removes any dependence on delivery order.
    std::this_thread::sleep_for(150ms);
    std::vector<std::string> names;
    for (const auto& body : backend_.telemetry_events()) names.push_back(body["event"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::pair<std::string, bool>> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  platform::MemoryPlatform mp_;
  sorv_test::StandInBackend backend_;
  std::shared_ptr<SessionStore> store_;
  std::shared_ptr<SettingsHolder> settings_;
  TelemetrySources sources_;
  Telemetry telemetry_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> outcomes_;
};

struct Step {
  std::chrono::milliseconds advance;  // before the capture
  const char* name;
  bool sent;
};

std::vector<std::string> expected_names(const std::vector<Step>& steps) {
  std::vector<std::string> names;
  for (const auto& s : steps) {
    if (s.sent) names.push_back(s.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// In times since the start: "a" goes at 0 s and 30.0 s, "b" to "i" at 31.0 s fill the ten slots,
// and "k" at 31.0 s is refused. At 60.0 s "m" takes the slot the first "a" frees. At 90.0 s the
// "a" of 30.0 s has left the minute too, and "k" is sent.
TEST_F(TelemetryTest, ThrottlesByNameAndByRollingMinute) {
  telemetry_.start(sources_, "9.9.9");
  std::vector<Step> steps = {
      // one name per 30 s: 29.9 s later is too early, 30.0 s after the accepted one is not
      {0ms, "a", true},
      {29'900ms, "a", false},
      {100ms, "a", true},
      // eight more names fill the minute's ten slots (with "a" twice)
      {1'000ms, "b", true},
      {0ms, "c", true},
      {0ms, "d", true},
      {0ms, "e", true},
      {0ms, "f", true},
      {0ms, "g", true},
      {0ms, "h", true},
      {0ms, "i", true},
      {0ms, "k", false},  // the eleventh within 60 s
      // 60 s after the first "a" one slot frees; "k" is still blocked by its own 30 s
      {29'000ms, "k", false},
      {0ms, "m", true},
      {30'000ms, "k", true},
  };
  for (const auto& s : steps) {
    mp_.clock->advance(s.advance);
    capture(s.name);
  }
  EXPECT_EQ(sent(expected_names(steps).size()), expected_names(steps));
}

// Of seventeen captures before start, sixteen are queued. On start they meet the throttle with the
// clock unmoved: the second "dup" is refused and "n10" to "n14" exceed ten per minute, so ten are
// sent and only those ten call back.
TEST_F(TelemetryTest, QueuesSixteenBeforeTheClientThenThrottlesThem) {
  capture("dup");
  capture("dup");
  for (int i = 1; i <= 14; ++i) capture(fmt::format("n{:02}", i));
  capture("seventeenth");  // the queue is full
  EXPECT_TRUE(backend_.requests().empty());
  telemetry_.start(sources_, "9.9.9");
  std::vector<std::string> want = {"dup"};
  for (int i = 1; i <= 9; ++i) want.push_back(fmt::format("n{:02}", i));
  EXPECT_EQ(sent(10), want);
  EXPECT_EQ(outcomes().size(), 10u);
}

TEST_F(TelemetryTest, NothingIsSentWithoutABackendUrlButTheSlotIsTaken) {
  set_proxy_url(std::nullopt);
  telemetry_.start(sources_, "9.9.9");
  capture("health.boot");
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(outcomes().empty());  // the callback is dropped, never called

  // Both trailing slashes are stripped before "/telemetry/event" is appended, as the target check
  // below shows.
  set_proxy_url(backend_.url() + "//");
  capture("health.boot");  // still within its 30 s
  capture("other");
  EXPECT_EQ(sent(1), std::vector<std::string>{"other"});
  EXPECT_EQ(backend_.requests()[0].target, "/telemetry/event");  // trailing "/" removed
}

TEST_F(TelemetryTest, ABackendUrlOfWhiteSpaceIsNoBackend) {
  telemetry_.start(sources_, "9.9.9");
  set_proxy_url("");  // what a settings file for own keys holds
  capture("blank.empty");
  set_proxy_url(" \t ");
  capture("blank.spaces");
  set_proxy_url(backend_.url());
  capture("other");
  EXPECT_EQ(sent(1), std::vector<std::string>{"other"});
  // Nothing was tried for the two: their callbacks are dropped, not told of a failure.
  EXPECT_EQ(outcomes(), (std::vector<std::pair<std::string, bool>>{{"other", true}}));
}

// The caller's keys keep their order, its "version" is overwritten in place with the start
// version, and platform, channel and source follow. Email is sent as stored in settings with its
// case kept, the user id comes from the token, and no Authorization header is set.
TEST_F(TelemetryTest, BodyKeepsItsKeyOrder) {
  telemetry_.start(sources_, "9.9.9");
  const std::string user_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(store_->store_access_token(
      StandInAuth::access_token_for(user_id, "ann@example.com", 4'000'000'000)));
  change_settings([](Settings& s) { s.user_email = "Ann@Example.com"; });
  capture("quality.post_edit", nlohmann::ordered_json{{"z", 1}, {"version", "mine"}, {"a", "b"}});
  ASSERT_EQ(sent(1).size(), 1u);
  auto request = backend_.requests()[0];
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body,
            std::string(
                R"({"event":"quality.post_edit","properties":{"z":1,"version":"9.9.9","a":"b",)") +
                R"("platform":"linux-x86_64","channel":"direct","source":"rust"},)" +
                R"("email":"Ann@Example.com","user_id":")" + user_id + R"("})");
}

// Each invalid byte becomes one U+FFFD, in keys as in values: "\xe9" gives one, "\xff\xfe" two,
// and the lone "\xc3" used as a key one.
TEST_F(TelemetryTest, InvalidUtf8InAPropertyIsSentAsReplacementCharacters) {
  telemetry_.start(sources_, "9.9.9");
  capture("dictation.inject_failed",
          nlohmann::ordered_json{{"app", "caf\xe9 \xff\xfe"}, {"\xc3", "cut"}});
  ASSERT_EQ(sent(1).size(), 1u);
  auto body = backend_.requests()[0].json();
  ASSERT_FALSE(body.is_discarded()) << backend_.requests()[0].body;
  EXPECT_EQ(body["properties"]["app"], "caf\uFFFD \uFFFD\uFFFD");
  EXPECT_EQ(body["properties"]["\uFFFD"], "cut");
  EXPECT_EQ(outcomes(),
            (std::vector<std::pair<std::string, bool>>{{"dictation.inject_failed", true}}));
}

// With no user id in the token and no email in settings, both fields are omitted; properties that
// are not an object give way to just the added keys.
TEST_F(TelemetryTest, SignedOutBodyHasOnlyEventAndProperties) {
  telemetry_.start(sources_, "9.9.9");
  ASSERT_TRUE(store_->store_access_token("not-a-jwt"));             // a token without a user id
  capture("heal.resignin", nlohmann::ordered_json::array({1, 2}));  // not an object
  ASSERT_EQ(sent(1).size(), 1u);
  EXPECT_EQ(backend_.requests()[0].body,
            R"({"event":"heal.resignin","properties":{"version":"9.9.9",)"
            R"("platform":"linux-x86_64","channel":"direct","source":"rust"}})");
}

TEST_F(TelemetryTest, CallbackTellsWhetherTheBackendAccepted) {
  telemetry_.start(sources_, "9.9.9");
  // The queued 500 answers only the next request, so "first" fails and "second", served normally,
  // succeeds.
  backend_.queue("POST", "/telemetry/event", Reply::json(500, {{"error", "boom"}}));
  capture("first");
  sent(1);
  capture("second");
  sent(2);
  // The test relies on nothing listening on port 1 here, so "third" is reported as failed.
  set_proxy_url("http://127.0.0.1:1");
  capture("third");
  for (int i = 0; i < 100 && outcomes().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  auto got = outcomes();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"first", false}, {"second", true}, {"third", false}}));
}

}  // namespace
}  // namespace sorv_lib
