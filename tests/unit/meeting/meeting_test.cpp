/*
 * Unit tests for the meeting module: reading start times, turning a raw meeting into the record
 * the pages serialize, refusing answers that are not meetings, and clamping page sizes. They also
 * cover the list, fetch and delete coroutines run against a `sorv_test::StandInBackend`. The
 * `MeetingCalls` fixture wires `env_` with lambdas that read `token_` and `url_` at call time, so
 * each case edits those fields before its call. `run` then blocks the test thread on the
 * coroutine's future. Request targets, the Authorization header and the exact error texts the
 * pages show are all asserted.
 */
#include "meeting/meeting.h"

#include <future>
#include <limits>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/stand_in_server.h"

namespace sorv_lib::meeting {
namespace {

using nlohmann::ordered_json;
using sorv_test::Reply;

// Returned by `env_.now_unix` and passed to `meeting_from_raw`; the cases show it becomes
// `started_at` whenever the start text cannot be read.
constexpr std::int64_t kNow = 1'750'000'000;

// `nlohmann::json::parse` throws on malformed text, so every raw case must be valid JSON. A
// refused meeting is recorded as a test failure and a default `RawMeeting` is returned so the
// caller still gets a value.
RawMeeting raw_from(const std::string& json_text) {
  auto raw = parse_raw_meeting(nlohmann::json::parse(json_text));
  EXPECT_TRUE(raw) << raw.error();
  return raw.value_or(RawMeeting{});
}

// The fields are taken by byte position, not validated, so out-of-range months carry into
// neighbouring years. For example, month 13 of 2024 gives 2025-01-01, and month 0 gives 2023-12-01
// 10:00 (1701424800). Anything under 19 bytes, or before 1970, yields nullopt.
TEST(MeetingRecord, StartTimesAreReadAtFixedPositionsAsUtc) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T10:00:00Z", 1709287200},
      {"2024-03-01T10:00:00.123+05:00", 1709287200},  // what follows the seconds is ignored
      {"2024/03/01 10:00:00", 1709287200},            // separators are not checked
      {"2024-02-29T23:59:59", 1709251199},            // a leap day
      {"1970-01-01T00:00:00", 0},
      {"2024-13-01T00:00:00", 1735689600},  // month 13 runs on into the next year
      {"2024-03-01T10:00", std::nullopt},   // 16 bytes
      {"1969-12-31T23:59:59", std::nullopt},
      {"20é4-03-01T10:00:00", std::nullopt},   // a field off a character boundary
      {"2024-0x-01T10:00:00", 1701424800},     // month "0x" reads as 0: December before
      {"+2024-3-01T10:00:00Z", std::nullopt},  // "+202" is the year: before 1970
  };
  // The trace names the input text, so a failing case can be told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(started_at_seconds(c.text), c.seconds);
  }
}

// These cases show several rules. Notes render as text with key-point counts shown as at least 1×
// while `sections` keeps the raw 0. A missing mention count becomes 0. Unknown fields like `extra`
// are dropped. An empty title becomes "Meeting", but a title of spaces is kept. With no notes
// object, the status picks the placeholder text. A duration beyond the int64 range in milliseconds
// saturates rather than wrapping.
TEST(MeetingRecord, FromRawFillsEveryFieldAsThePagesSeeIt) {
  struct Case {
    const char* what;
    std::string raw;
    ordered_json expected;
  };
  // The first case has status "processing" yet its notes are rendered, so a present notes object
  // wins over the status.
  const std::vector<Case> cases = {
      {"notes with every section and mention counts",
       R"({"id":7,"kind":"video_call","started_at":"2024-03-01T10:00:00Z","duration_seconds":90,
           "title":"Sync","status":"processing","transcript":"Me: hi","extra":[1],
           "notes":{"summary":"We met.","key_points":[{"point":"Beta","mentions":7},
                    {"point":"Docs","mentions":0},{"point":"Bugs"}],
                    "decisions":["Ship"],"action_items":["Mail","Call"]}})",
       ordered_json::parse(
           R"({"id":7,"started_at":1709287200,"duration_ms":90000,"kind":"video_call",
               "title":"Sync","notes":"We met.\n\nKey points:\n• Beta (7×)\n• Docs (1×)\n• Bugs (1×)\n\nDecisions:\n• Ship\n\nAction items:\n• Mail\n• Call",
               "sections":{"summary":"We met.","key_points":[{"point":"Beta","mentions":7},
                 {"point":"Docs","mentions":0},{"point":"Bugs","mentions":0}],
                 "decisions":["Ship"],"action_items":["Mail","Call"]},
               "transcript":"Me: hi"})")},
      {"no notes while processing; no title; no duration",
       R"({"id":-5,"kind":"in_person","started_at":"2024-03-01T10:00","title":"",
           "status":"processing","notes":null})",
       ordered_json::parse(
           R"({"id":-5,"started_at":1750000000,"duration_ms":0,"kind":"in_person",
               "title":"Meeting","notes":"Writing the notes…","sections":null,"transcript":""})")},
      {"empty notes of a failed meeting: the status is not looked at",
       R"({"id":1,"kind":"x","started_at":"1969-12-31T23:59:59","status":"failed","notes":{},
           "title":"  "})",
       ordered_json::parse(
           R"({"id":1,"started_at":1750000000,"duration_ms":0,"kind":"x","title":"  ","notes":"",
               "sections":{"summary":"","key_points":[],"decisions":[],"action_items":[]},
               "transcript":""})")},
      {"notes without a summary begin with their first section",
       R"({"id":2,"kind":"x","started_at":"2024-03-01T10:00:00","notes":{"decisions":["A"]}})",
       ordered_json::parse(
           R"({"id":2,"started_at":1709287200,"duration_ms":0,"kind":"x","title":"Meeting",
               "notes":"\n\nDecisions:\n• A",
               "sections":{"summary":"","key_points":[],"decisions":["A"],"action_items":[]},
               "transcript":""})")},
      {"failed and recording without notes; a huge duration saturates",
       R"({"id":3,"kind":"x","started_at":"2024-03-01T10:00:00","status":"failed",
           "duration_seconds":9223372036854775807})",
       ordered_json::parse(
           R"({"id":3,"started_at":1709287200,"duration_ms":9223372036854775807,"kind":"x",
               "title":"Meeting","notes":"This meeting did not finish. Nothing was captured.",
               "sections":null,"transcript":""})")},
      {"recording",
       R"({"id":4,"kind":"x","started_at":"2024-03-01T10:00:00","status":"recording"})",
       ordered_json::parse(
           R"({"id":4,"started_at":1709287200,"duration_ms":0,"kind":"x","title":"Meeting",
               "notes":"Still recording.","sections":null,"transcript":""})")},
      {"an unknown status",
       R"({"id":5,"kind":"x","started_at":"2024-03-01T10:00:00","status":"odd"})",
       ordered_json::parse(
           R"({"id":5,"started_at":1709287200,"duration_ms":0,"kind":"x","title":"Meeting",
               "notes":"","sections":null,"transcript":""})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Meeting m = meeting_from_raw(raw_from(c.raw), kNow);
    // Dumps of `ordered_json` are compared, so key order matters as well as values:
    // `serialize_meeting` must emit id, started_at, duration_ms, kind, title, notes, sections,
    // transcript in that order.
    EXPECT_EQ(serialize_meeting(m).dump(), c.expected.dump());
  }
}

// The exact wording is asserted, so any change to the parser's messages breaks these cases. A
// whole-number float like 12.0 is still refused for an integer field, and an id one past int64 max
// is reported as an invalid value, not a type error.
TEST(MeetingRecord, AnswersThatAreNotMeetingsAreRefusedWithTheReason) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"meeting":{"kind":"x","started_at":"s"}})", "missing field `id`"},
      {R"({"meeting":{"id":12.0,"kind":"x","started_at":"s"}})",
       "invalid type: floating point `12.0`, expected i64"},
      {R"({"meeting":{"id":"12","kind":"x","started_at":"s"}})",
       "invalid type: string \"12\", expected i64"},
      {R"({"meeting":{"id":9223372036854775808,"kind":"x","started_at":"s"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"meeting":{"id":1,"started_at":"s"}})", "missing field `kind`"},
      {R"({"meeting":{"id":1,"kind":"x"}})", "missing field `started_at`"},
      {R"({"meeting":{"id":1,"kind":"x","started_at":"s","duration_seconds":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"meeting":{"id":1,"kind":"x","started_at":"s","title":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"meeting":{"id":1,"kind":"x","started_at":"s","notes":{"key_points":[{"mentions":"2"}]}}})",
       "invalid type: string \"2\", expected i64"},
      {R"({"meetings":[]})", "missing field `meeting`"},
      {R"([])", "invalid type: sequence, expected struct Wrap"},
      {R"(<html>)",
       "parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_meeting_wrap(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // The list parser also wants an object envelope; a bare array of meetings is refused with the
  // same message as the single-meeting case.
  auto list = parse_meetings_wrap(R"([{"id":1,"kind":"x","started_at":"s"}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "invalid type: sequence, expected struct Wrap");
}

// Limit defaults to 50 and is clamped to 1..100, and a negative offset becomes 0. `ask` is offset
// plus limit, saturating, then capped at 100. For example, limit 50 with offset 90 gives 140,
// which is capped to 100; kMax plus kMax saturates before the cap.
TEST(MeetingRecord, PagesAreClampedAndTheSumSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::int64_t want_limit, want_offset, ask;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 50, 0, 50},
      {0, std::nullopt, 1, 0, 1},
      {-7, 0, 1, 0, 1},
      {500, std::nullopt, 100, 0, 100},
      {std::nullopt, -3, 50, 0, 50},
      {50, 90, 50, 90, 100},
      {kMax, kMax, 100, kMax, 100},
      {10, kMax - 5, 10, kMax - 5, 100},
  };
  for (const auto& c : cases) {
    const MeetingPage p = meeting_page(c.limit, c.offset);
    EXPECT_EQ(p.limit, c.want_limit);
    EXPECT_EQ(p.offset, c.want_offset);
    EXPECT_EQ(p.ask, c.ask);
  }
}

// The backend calls against the stand-in backend.
class MeetingCalls : public ::testing::Test {
 protected:
  // The lambdas capture `this`, so they see later edits to `token_` and `url_`. An empty token
  // makes `fresh_token` fail. The backend is seeded with ids 1 to 120, all with the same start
  // time.
  void SetUp() override {
    env_.runtime = runtime_;
    env_.fresh_token = [this]() -> asio::awaitable<Result<std::string>> {
      if (token_.empty()) co_return fail(AppError::other("not signed in"));
      co_return token_;
    };
    env_.proxy_url = [this] { return url_; };
    env_.now_unix = [] { return kNow; };
    for (int i = 1; i <= 120; ++i) {
      backend_.add_meeting({{"id", i},
                            {"kind", "in_person"},
                            {"started_at", "2024-03-01T10:00:00Z"},
                            {"title", "Meeting " + std::to_string(i)}});
    }
  }

  // Spawns the awaitable on the runtime's executor and waits; an exception thrown inside the
  // coroutine is rethrown by `get()`.
  template <typename T>
  T run(asio::awaitable<T> call) {
    return asio::co_spawn(runtime_->executor(), std::move(call), asio::use_future).get();
  }

  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 4);
  sorv_test::StandInBackend backend_;
  std::string token_ = "tok-1";
  // The trailing slashes are harmless: the targets asserted below start with a single "/meetings",
  // and a URL of only slashes counts as not configured.
  std::optional<std::string> url_ = backend_.url() + "//";
  BackendEnv env_;
};

// The backend returns meetings newest id first. The call asks for `ask` items and then slices
// offset..offset+limit locally. For example, limit 50 with offset 90 asks for 100 (ids 120..21),
// skips 90 and keeps ids 30..21, which is 10 items. An offset of kMax still makes one request and
// returns nothing.
TEST_F(MeetingCalls, ListAsksForOffsetPlusLimitAndPagesLocally) {
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::string target;
    std::vector<std::int64_t> ids;  // first and last
    std::size_t size;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "/meetings?limit=50", {120, 71}, 50},
      {0, std::nullopt, "/meetings?limit=1", {120, 120}, 1},
      {500, std::nullopt, "/meetings?limit=100", {120, 21}, 100},
      {std::nullopt, -3, "/meetings?limit=50", {120, 71}, 50},
      {50, 90, "/meetings?limit=100", {30, 21}, 10},
      {10, kMax, "/meetings?limit=100", {}, 0},
  };
  for (const auto& c : cases) {
    // Cleared so `requests()` holds only this case's single request.
    backend_.clear_requests();
    auto page = run(list_meetings(env_, c.limit, c.offset));
    ASSERT_TRUE(page) << fmt_app_error(page.error());
    ASSERT_EQ(page->size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(page->front().id, c.ids[0]);
      EXPECT_EQ(page->back().id, c.ids[1]);
      EXPECT_EQ(page->front().title, "Meeting " + std::to_string(c.ids[0]));
    }
    auto seen = backend_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  }
}

// Each call returns a different success type, so the lambdas below reduce them to `Result<void>`
// and one table can hold every case.
TEST_F(MeetingCalls, FailuresGiveTheTextsThePagesShow) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<Result<void>()> call;
    std::string error;
  };
  auto fetch = [this](std::int64_t id) {
    return [this, id]() -> Result<void> {
      auto r = run(fetch_meeting(env_, id));
      if (!r) return fail(r.error());
      return {};
    };
  };
  auto list = [this]() -> Result<void> {
    auto r = run(list_meetings(env_, std::nullopt, std::nullopt));
    if (!r) return fail(r.error());
    return {};
  };
  auto remove = [this](std::int64_t id) {
    return [this, id]() { return run(delete_remote_meeting(env_, id)); };
  };
  const std::vector<Case> cases = {
      {"signed out, even without a backend URL",
       [this] {
         // The URL is removed too, yet the sign-in message is expected, so the token is checked
         // before the URL.
         token_.clear();
         url_.reset();
       },
       list, "Sign in to record meetings."},
      {"no backend URL", [this] { url_.reset(); }, fetch(1), "Backend URL not configured"},
      {"a backend URL that is only slashes", [this] { url_ = "///"; }, list,
       "Backend URL not configured"},
      {"the token would travel in the clear", [this] { url_ = "http://example.com"; }, fetch(1),
       "backend_url_insecure: the backend URL (proxy_url) must start with https:// — http:// "
       "only for 127.0.0.1, [::1] or localhost."},
      {"404 with a JSON error", [] {}, fetch(999), "Meeting not found"},
      {"502 with an HTML body",
       [this] { backend_.queue("GET", "/meetings/3", Reply::text(502, "<html>bad</html>")); },
       fetch(3), "Could not load that meeting (502 Bad Gateway)"},
      {"404 without a JSON error on the list",
       [this] { backend_.queue("GET", "/meetings", Reply::text(404, "{\"error\":5}")); }, list,
       "Could not load your meetings (404 Not Found)"},
      {"a status without a reason phrase",
       [this] { backend_.queue("DELETE", "/meetings/3", Reply::text(599, "")); }, remove(3),
       "Could not delete that meeting (599 <unknown status code>)"},
      {"a list that is a bare array",
       [this] { backend_.queue("GET", "/meetings", Reply::json(200, nlohmann::json::array())); },
       list, "json: invalid type: sequence, expected struct Wrap"},
      {"a meeting without its envelope",
       [this] {
         backend_.queue("GET", "/meetings/3",
                        Reply::json(200, {{"id", 3}, {"kind", "x"}, {"started_at", "s"}}));
       },
       fetch(3), "json: missing field `meeting`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `arrange` mutates fixture fields, so each case first restores a signed-in token and a
    // working URL.
    token_ = "tok-1";
    url_ = backend_.url();
    c.arrange();
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt_app_error(result.error()), c.error);
  }

  // No answer at all: the HTTP client's message.
  token_ = "tok-1";
  url_ = "http://127.0.0.1:1";
  auto unreachable = run(fetch_meeting(env_, 1));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(fmt_app_error(unreachable.error()).starts_with("http: "))
      << fmt_app_error(unreachable.error());
}

// After a successful delete the backend no longer has the meeting, so a second delete gets a 404
// and the same not-found text that fetch gives.
TEST_F(MeetingCalls, FetchAndDeleteReachTheMeetingById) {
  auto fetched = run(fetch_meeting(env_, 42));
  ASSERT_TRUE(fetched) << fmt_app_error(fetched.error());
  EXPECT_EQ(fetched->id, 42);
  EXPECT_EQ(fetched->started_at, 1709287200);
  EXPECT_EQ(fetched->title, "Meeting 42");

  ASSERT_TRUE(run(delete_remote_meeting(env_, 42)));
  EXPECT_TRUE(backend_.meeting(42).is_null());
  auto again = run(delete_remote_meeting(env_, 42));
  ASSERT_FALSE(again);
  EXPECT_EQ(fmt_app_error(again.error()), "Meeting not found");
}

}  // namespace
}  // namespace sorv_lib::meeting
