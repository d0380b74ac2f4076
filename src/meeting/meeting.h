// Meeting records and the plain backend calls on them. The backend gives a meeting its id,
// receives its audio and writes its transcript and notes; this module reads the backend's
// records (RawMeeting), turns them into the record the pages and the export receive
// (Meeting), and lists, loads and deletes meetings. Every meeting request starts with
// `meeting_backend` (base URL and token) and judges its answer with `meeting_error_text`.
//
// The calls are coroutines on the runtime; they take neither the meeting operation flag nor
// the meeting lock, hold no lock across a request and build one HTTP client each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ground/error.h"
#include "ground/runtime.h"
#include "net/http.h"

namespace sorv_lib::meeting {

struct KeyPoint {
  std::string point;
  std::int64_t mentions = 0;  // how often the point came up
  bool operator==(const KeyPoint&) const = default;
};

// The backend's notes of a finished meeting.
struct MeetingNotes {
  std::string summary;
  std::vector<KeyPoint> key_points;
  std::vector<std::string> decisions;
  std::vector<std::string> action_items;
  bool operator==(const MeetingNotes&) const = default;
};

// One meeting as the backend sends it.
struct RawMeeting {
  std::int64_t id = 0;
  std::string kind;
  std::string started_at;  // "YYYY-MM-DDTHH:MM:SS", possibly followed by more
  std::int64_t duration_seconds = 0;
  std::optional<std::string> title;
  std::optional<std::string> status;  // "recording", "processing", "failed", ...
  std::optional<std::string> transcript;
  std::optional<MeetingNotes> notes;
};

// A meeting as the pages, the stop command and the export receive it.
struct Meeting {
  std::int64_t id = 0;
  std::int64_t started_at = 0;  // Unix seconds
  std::int64_t duration_ms = 0;
  std::string kind;
  std::string title;
  std::string notes;  // the readable notes text
  std::optional<MeetingNotes> sections;
  std::string transcript;
  bool operator==(const Meeting&) const = default;
};

// Reading the backend's answers. The error text is the reader's message ("missing field
// `id`", "invalid type: ..."), without the "json: " that callers put in front.
std::expected<RawMeeting, std::string> parse_raw_meeting(const nlohmann::json& value);
// {"meeting": RawMeeting}
std::expected<RawMeeting, std::string> parse_meeting_wrap(std::string_view body);
// {"meetings": [RawMeeting, ...]}
std::expected<std::vector<RawMeeting>, std::string> parse_meetings_wrap(std::string_view body);

// "2024-03-01T10:00:00Z" as Unix seconds; none when the text is too short, a field is not on
// a character boundary or the year is before 1970.
std::optional<std::int64_t> started_at_seconds(std::string_view text);
// The record of the pages; `now_unix` stands in for a start time that does not read.
Meeting meeting_from_raw(const RawMeeting& raw, std::int64_t now_unix);
// The readable notes text of the backend's notes.
std::string notes_text(const MeetingNotes& notes);

nlohmann::ordered_json notes_json(const MeetingNotes& notes);
// Keys in the order id, started_at, duration_ms, kind, title, notes, sections, transcript.
nlohmann::ordered_json serialize_meeting(const Meeting& meeting);

// What the backend calls take of the process.
struct BackendEnv {
  std::shared_ptr<Runtime> runtime;  // runs the blocking transfers
  // An access token valid for more than 120 s more (refreshing first when needed).
  std::function<asio::awaitable<Result<std::string>>()> fresh_token;
  // The settings' backend URL as it is now (`proxy_url`).
  std::function<std::optional<std::string>()> proxy_url;
  // Unix seconds now, for a start time that does not read.
  std::function<std::int64_t()> now_unix;
};

// Base URL (no trailing "/") and a fresh access token.
struct Backend {
  std::string base;
  std::string token;
};

// The token first ("Sign in to record meetings."), then the URL ("Backend URL not
// configured"). The token only travels to an https backend or to http on this machine.
asio::awaitable<Result<Backend>> meeting_backend(const BackendEnv& env);

// The body of a 2xx answer; else the backend's JSON `error` text, or the context followed by
// the status in parentheses: "Could not load that meeting (502 Bad Gateway)".
Result<std::string> meeting_error_text(const HttpResponse& response, std::string_view context);

// Total time limits of the meeting requests.
inline constexpr std::chrono::seconds kMeetingCallTimeout{15};
inline constexpr std::chrono::seconds kSegmentUploadTimeout{90};
inline constexpr std::chrono::seconds kFinishTimeout{120};
// The largest answer body read from a meeting request.
inline constexpr std::size_t kMeetingAnswerCap = 64u << 20;

// One request on a fresh client with the given total time limit, bearer token attached.
asio::awaitable<Result<HttpResponse>> meeting_request(const BackendEnv& env, const Backend& backend,
                                                      HttpRequest request,
                                                      std::chrono::milliseconds timeout);

// A request without a body to base + `path` with a fresh token: the answer, or the failure of
// `meeting_backend` or of the transport. The status is not judged.
asio::awaitable<Result<HttpResponse>> meeting_call(const BackendEnv& env, std::string method,
                                                   std::string path,
                                                   std::chrono::milliseconds timeout);

// POST /meetings/{id}/finish without a body; the body of a success is ignored.
asio::awaitable<Result<void>> finish_remote_meeting(const BackendEnv& env, std::int64_t id);
// GET /meetings/{id}.
asio::awaitable<Result<Meeting>> fetch_meeting(const BackendEnv& env, std::int64_t id);
// DELETE /meetings/{id}; the body of a success is ignored.
asio::awaitable<Result<void>> delete_remote_meeting(const BackendEnv& env, std::int64_t id);

// The page of the list: limit 1..100 (absent 50), offset 0 or more (absent or negative 0).
struct MeetingPage {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::int64_t ask = 50;  // how many the backend is asked for: min(offset + limit, 100)
};
MeetingPage meeting_page(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
// GET /meetings?limit=n, then the page taken out locally.
asio::awaitable<Result<std::vector<Meeting>>> list_meetings(const BackendEnv& env,
                                                            std::optional<std::int64_t> limit,
                                                            std::optional<std::int64_t> offset);

}  // namespace sorv_lib::meeting
