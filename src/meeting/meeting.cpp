/*
 * Reads the backend's JSON meeting records into RawMeeting, turns them into Meeting for the pages
 * and the export, writes Meeting back out as ordered JSON, and makes the authenticated calls that
 * load, list, finish and delete meetings. Each call goes through meeting_call, then
 * meeting_backend (token first, then base URL and relay check), then meeting_request (fresh
 * client, no redirects, bearer header, body cap). The answer is then judged by meeting_error_text;
 * whole_body also rejects a cut answer before it is parsed. Parse errors are the reader's bare
 * text, and the callers here put "json: " in front.
 */
#include "meeting/meeting.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "auth/session.h"
#include "ground/json_reader.h"
#include "ground/text.h"
#include "ground/untrusted_json.h"
#include "net/url_rules.h"

namespace sorv_lib::meeting {

namespace {

using nlohmann::json;

using json_reader::invalid_type;
using json_reader::missing_field;

// Every member may be absent: a missing summary becomes "", missing lists stay empty, and a point
// without text or mentions gets "" and 0. A key_points value that is not an array, or an item that
// is not an object, fails the whole notes with invalid_type.
std::expected<MeetingNotes, std::string> parse_notes(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct MeetingNotes"));
  MeetingNotes notes;
  SORV_JSON_READ(summary, json_reader::nullable_string(value, "summary"));
  notes.summary = summary.value_or("");
  if (const json* points = json_reader::nullable_member(value, "key_points")) {
    if (!points->is_array()) return std::unexpected(invalid_type(*points, "a sequence"));
    for (const auto& item : *points) {
      if (!item.is_object()) return std::unexpected(invalid_type(item, "struct KeyPoint"));
      SORV_JSON_READ(point, json_reader::nullable_string(item, "point"));
      SORV_JSON_READ(mentions, json_reader::nullable_i64(item, "mentions"));
      notes.key_points.push_back(
          KeyPoint{.point = point.value_or(""), .mentions = mentions.value_or(0)});
    }
  }
  SORV_JSON_READ(decisions, json_reader::nullable_string_list(value, "decisions"));
  notes.decisions = decisions.value_or(std::vector<std::string>{});
  SORV_JSON_READ(action_items, json_reader::nullable_string_list(value, "action_items"));
  notes.action_items = action_items.value_or(std::vector<std::string>{});
  return notes;
}

// The whole text as JSON, with nesting and width bounded; the error is the reader's message.
std::expected<json, std::string> parse_body(std::string_view body) {
  // The untrusted reader bounds nesting and width; only its message text is kept, not any position
  // data the error may carry.
  auto parsed = parse_untrusted_json(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

// The one member of the envelope object.
std::expected<const json*, std::string> unwrap(const json& value, std::string_view key) {
  // A body that is not an object fails with invalid_type; required_member then gives the named
  // member, or the reader's error when the key is missing.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Wrap"));
  return json_reader::required_member(value, key);
}

// A signed decimal field: an optional "-" or "+", then digits; anything else reads as 0.
std::int64_t decimal_field(std::string_view text) {
  // Examples: "-07" gives -7, "+3" gives 3, a lone "-" gives 0, "1a" gives 0 and "" gives 0. A bad
  // field therefore cannot be told apart from a real zero.
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// True when `at` starts a UTF-8 character, i.e. the byte there is not a continuation byte of the
// form 10xxxxxx. The end of the text counts as a boundary, and any offset past it does not. This
// lets started_at_seconds cut fixed byte ranges without splitting a multibyte character.
bool char_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at == text.size();
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The product clamped to the int64 range: on overflow, the signs of a and b pick the limit. For
// example, a duration of 10^16 s times 1000 gives the int64 maximum rather than wrapping.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

// id, kind and started_at are required. duration_seconds keeps the struct's default of 0 when
// absent. A notes member is parsed only when nullable_member yields one, and bad notes fail the
// whole meeting.
std::expected<RawMeeting, std::string> parse_raw_meeting(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct RawMeeting"));
  RawMeeting raw;
  SORV_JSON_READ(id, json_reader::required_i64(value, "id"));
  SORV_JSON_READ(kind, json_reader::required_string(value, "kind"));
  SORV_JSON_READ(started_at, json_reader::required_string(value, "started_at"));
  SORV_JSON_READ(duration, json_reader::nullable_i64(value, "duration_seconds"));
  raw.id = id;
  raw.kind = std::move(kind);
  raw.started_at = std::move(started_at);
  raw.duration_seconds = duration.value_or(raw.duration_seconds);
  // The three optional texts are read the same way, so one loop runs over key/target pairs. The
  // pointers into `raw` let the loop assign each field in place.
  for (auto [key, out] : {std::pair{"title", &raw.title}, std::pair{"status", &raw.status},
                          std::pair{"transcript", &raw.transcript}}) {
    SORV_JSON_READ(text, json_reader::nullable_string(value, key));
    *out = std::move(text);
  }
  if (const json* notes = json_reader::nullable_member(value, "notes")) {
    SORV_JSON_READ(parsed, parse_notes(*notes));
    raw.notes = std::move(parsed);
  }
  return raw;
}

// Each stage's error is passed through unchanged, so the caller sees the first failure only.
std::expected<RawMeeting, std::string> parse_meeting_wrap(std::string_view body) {
  auto value = parse_body(body);
  if (!value) return std::unexpected(value.error());
  auto inner = unwrap(*value, "meeting");
  if (!inner) return std::unexpected(inner.error());
  return parse_raw_meeting(**inner);
}

// A single malformed item fails the whole list; no partial list is returned.
std::expected<std::vector<RawMeeting>, std::string> parse_meetings_wrap(std::string_view body) {
  auto value = parse_body(body);
  if (!value) return std::unexpected(value.error());
  auto inner = unwrap(*value, "meetings");
  if (!inner) return std::unexpected(inner.error());
  if (!(*inner)->is_array()) return std::unexpected(invalid_type(**inner, "a sequence"));
  std::vector<RawMeeting> out;
  out.reserve((*inner)->size());
  for (const auto& item : **inner) {
    auto raw = parse_raw_meeting(item);
    if (!raw) return std::unexpected(raw.error());
    out.push_back(std::move(*raw));
  }
  return out;
}

// Reads fixed byte ranges: year 0-4, month 5-7, day 8-10, hour 11-13, minute 14-16, second 17-19.
// The separators and anything after byte 19 are not checked, so a zone suffix is ignored and the
// time is taken as UTC. Example: "2024-03-01T10:00:00Z" is day 19783 after the epoch, giving 19783
// × 86400 + 36000 = 1709287200.
std::optional<std::int64_t> started_at_seconds(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  static constexpr std::pair<std::size_t, std::size_t> kFields[] = {{0, 4},   {5, 7},   {8, 10},
                                                                    {11, 13}, {14, 16}, {17, 19}};
  std::int64_t v[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const auto [from, to] = kFields[i];
    if (!char_boundary(text, from) || !char_boundary(text, to)) return std::nullopt;
    v[i] = decimal_field(text.substr(from, to - from));
  }
  // A year field that does not read comes back as 0 and is turned away here, together with every
  // year before 1970.
  if (v[0] <= 1969) return std::nullopt;
  // Fields out of their range run on (month 13 is January of the next year, day 0 the last
  // day of the month before), as the fields are read unchecked.
  using namespace std::chrono;
  // Month and day are added as offsets from January 1, so "2024-13-05" lands on 2025-01-05. A
  // month field that reads as 0 lands in December of the year before.
  const year_month month_of = year_month(year(static_cast<int>(v[0])), January) + months(v[1] - 1);
  const sys_days day_of = sys_days(month_of / 1) + days(v[2] - 1);
  // Hours, minutes and seconds are added unchecked too, so an hour of 25 rolls into the next day.
  return day_of.time_since_epoch().count() * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
}

// The summary comes first. Each non-empty section follows with a blank line, its heading and one
// "• " line per entry, and empty sections are left out entirely. A key point shows a count of at
// least 1, so mentions of 0 or less print as "(1×)".
std::string notes_text(const MeetingNotes& notes) {
  std::string out = notes.summary;
  if (!notes.key_points.empty()) {
    out += "\n\nKey points:";
    for (const auto& p : notes.key_points) {
      out += fmt::format("\n• {} ({}×)", p.point, std::max<std::int64_t>(1, p.mentions));
    }
  }
  if (!notes.decisions.empty()) {
    out += "\n\nDecisions:";
    for (const auto& d : notes.decisions) out += "\n• " + d;
  }
  if (!notes.action_items.empty()) {
    out += "\n\nAction items:";
    for (const auto& a : notes.action_items) out += "\n• " + a;
  }
  return out;
}

Meeting meeting_from_raw(const RawMeeting& raw, std::int64_t now_unix) {
  Meeting m;
  m.id = raw.id;
  m.kind = raw.kind;
  // A start that does not read falls back to the clock, clamped to 0 should the clock be negative.
  m.started_at = started_at_seconds(raw.started_at).value_or(std::max<std::int64_t>(0, now_unix));
  m.duration_ms = saturating_mul(raw.duration_seconds, 1000);
  m.title = raw.title && !raw.title->empty() ? *raw.title : "Meeting";
  m.transcript = raw.transcript.value_or("");
  // sections keeps the structured notes for the export. Text from the notes wins over any status
  // message. A status outside the three below, or none at all, leaves notes empty.
  m.sections = raw.notes;
  if (raw.notes) {
    m.notes = notes_text(*raw.notes);
  } else if (raw.status == "failed") {
    m.notes = "This meeting did not finish. Nothing was captured.";
  } else if (raw.status == "processing") {
    m.notes = "Writing the notes…";
  } else if (raw.status == "recording") {
    m.notes = "Still recording.";
  }
  return m;
}

// All four keys are always written. key_points is an explicit array even when empty, so the
// sections object has one shape.
nlohmann::ordered_json notes_json(const MeetingNotes& notes) {
  nlohmann::ordered_json j;
  j["summary"] = notes.summary;
  j["key_points"] = nlohmann::ordered_json::array();
  for (const auto& p : notes.key_points) {
    nlohmann::ordered_json point;
    point["point"] = p.point;
    point["mentions"] = p.mentions;
    j["key_points"].push_back(std::move(point));
  }
  j["decisions"] = notes.decisions;
  j["action_items"] = notes.action_items;
  return j;
}

nlohmann::ordered_json serialize_meeting(const Meeting& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["started_at"] = m.started_at;
  j["duration_ms"] = m.duration_ms;
  j["kind"] = m.kind;
  j["title"] = m.title;
  j["notes"] = m.notes;
  // A meeting without notes gets JSON null for sections, not an empty object.
  j["sections"] = m.sections ? notes_json(*m.sections) : nlohmann::ordered_json(nullptr);
  j["transcript"] = m.transcript;
  return j;
}

// ---- backend ----

asio::awaitable<Result<Backend>> meeting_backend(const BackendEnv& env) {
  // A failed fetch and an empty token both give the sign-in message, which replaces the token's
  // own error. The URL is only looked at once a token exists.
  auto token = co_await env.fresh_token();
  if (!token || token->empty()) co_return fail(AppError::other("Sign in to record meetings."));
  auto url = env.proxy_url();
  // Trailing slashes are trimmed so that base + "/meetings" never doubles the slash. An absent URL
  // and one made only of slashes both end up empty.
  const std::string base(url ? trim_trailing_slashes(*url) : std::string_view());
  if (base.empty()) co_return fail(AppError::other("Backend URL not configured"));
  // The bearer token never travels in the clear to another machine.
  if (auto ok = check_relay_url(base); !ok) co_return fail(ok.error());
  co_return Backend{base, std::move(*token)};
}

Result<std::string> meeting_error_text(const HttpResponse& response, std::string_view context) {
  const long status = response.status;
  // Any 2xx status returns the body as it is, an empty body included.
  if (status >= 200 && status <= 299) return response.body;
  // With exceptions off, bad JSON parses to a discarded value, which is not an object. Such bodies
  // therefore fall through to the context-and-status message.
  if (auto parsed = json::parse(response.body, nullptr, false);
      parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    return fail(AppError::other(parsed["error"].get<std::string>()));
  }
  return fail(AppError::other(fmt::format("{} ({})", context, status_text(status))));
}

asio::awaitable<Result<HttpResponse>> meeting_request(const BackendEnv& env, const Backend& backend,
                                                      HttpRequest request,
                                                      std::chrono::milliseconds timeout) {
  // Redirects are not followed, so the answer judged is always the backend's own.
  auto client = http_client_builder().timeout(timeout).no_redirects().build();
  if (!client) co_return fail(client.error());
  request.headers.emplace_back("Authorization", "Bearer " + backend.token);
  // A cap set by the caller is kept; only an unset one gets kMeetingAnswerCap.
  if (!request.max_body) request.max_body = kMeetingAnswerCap;
  co_return co_await send_async(*env.runtime, std::move(*client), std::move(request));
}

namespace {

// The body of a 2xx answer that was read whole; a cut answer cannot be the expected JSON.
Result<std::string> whole_body(const HttpResponse& response, std::string_view context) {
  // The status is judged first, so an error answer keeps its message even when it was cut.
  // Truncation only fails a success, and the message reads 64 MiB here (cap >> 20).
  auto text = meeting_error_text(response, context);
  if (text && response.truncated) {
    return fail(AppError::other(
        fmt::format("json: the answer is larger than {} MiB", kMeetingAnswerCap >> 20)));
  }
  return text;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> meeting_call(const BackendEnv& env, std::string method,
                                                   std::string path,
                                                   std::chrono::milliseconds timeout) {
  // The token and URL are fetched anew on each call, so a refreshed token or a changed setting
  // applies at once. `path` is appended as given and must start with "/".
  auto backend = co_await meeting_backend(env);
  if (!backend) co_return fail(backend.error());
  HttpRequest request;
  request.method = std::move(method);
  request.url = backend->base + path;
  co_return co_await meeting_request(env, *backend, std::move(request), timeout);
}

asio::awaitable<Result<Meeting>> fetch_meeting(const BackendEnv& env, std::int64_t id) {
  std::string path = fmt::format("/meetings/{}", id);
  auto answer = co_await meeting_call(env, "GET", std::move(path), kMeetingCallTimeout);
  if (!answer) co_return fail(answer.error());
  // Only fetch and list use whole_body. Finish and delete ignore the body of a success, so a cut
  // success body still counts as done.
  auto body = whole_body(*answer, "Could not load that meeting");
  if (!body) co_return fail(body.error());
  auto raw = parse_meeting_wrap(*body);
  if (!raw) co_return fail(AppError::other("json: " + raw.error()));
  co_return meeting_from_raw(*raw, env.now_unix());
}

asio::awaitable<Result<void>> finish_remote_meeting(const BackendEnv& env, std::int64_t id) {
  std::string path = fmt::format("/meetings/{}/finish", id);
  auto answer = co_await meeting_call(env, "POST", std::move(path), kFinishTimeout);
  if (!answer) co_return fail(answer.error());
  auto body = meeting_error_text(*answer, "Could not finish the meeting");
  if (!body) co_return fail(body.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_remote_meeting(const BackendEnv& env, std::int64_t id) {
  std::string path = fmt::format("/meetings/{}", id);
  auto answer = co_await meeting_call(env, "DELETE", std::move(path), kMeetingCallTimeout);
  if (!answer) co_return fail(answer.error());
  auto body = meeting_error_text(*answer, "Could not delete that meeting");
  if (!body) co_return fail(body.error());
  co_return Result<void>{};
}

// Examples: limit 0 becomes 1, 500 becomes 100 and absent becomes 50; offset -3 becomes 0. With
// offset 20 and limit 50, ask is 70; with offset 80 and limit 50, ask is 100 and the list below
// yields at most 20.
MeetingPage meeting_page(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  MeetingPage page;
  page.limit = limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 50;
  page.offset = offset && *offset > 0 ? *offset : 0;
  // offset + limit saturates: a huge offset asks for the most the backend gives.
  std::int64_t sum;
  if (__builtin_add_overflow(page.offset, page.limit, &sum)) {
    sum = std::numeric_limits<std::int64_t>::max();
  }
  page.ask = std::min<std::int64_t>(sum, 100);
  return page;
}

asio::awaitable<Result<std::vector<Meeting>>> list_meetings(const BackendEnv& env,
                                                            std::optional<std::int64_t> limit,
                                                            std::optional<std::int64_t> offset) {
  const MeetingPage page = meeting_page(limit, offset);
  // The backend is only told how many to send; the offset is applied locally by skipping items.
  std::string path = fmt::format("/meetings?limit={}", page.ask);
  auto answer = co_await meeting_call(env, "GET", std::move(path), kMeetingCallTimeout);
  if (!answer) co_return fail(answer.error());
  auto body = whole_body(*answer, "Could not load your meetings");
  if (!body) co_return fail(body.error());
  auto raws = parse_meetings_wrap(*body);
  if (!raws) co_return fail(AppError::other("json: " + raws.error()));
  // The clock is read once, so every meeting whose start does not read falls back to the same
  // time.
  const std::int64_t now = env.now_unix();
  std::vector<Meeting> out;
  for (std::size_t i = 0; i < raws->size(); ++i) {
    // Items before the offset are skipped, and the loop stops once `limit` meetings are collected.
    if (static_cast<std::int64_t>(i) < page.offset) continue;
    if (static_cast<std::int64_t>(out.size()) >= page.limit) break;
    out.push_back(meeting_from_raw((*raws)[i], now));
  }
  co_return out;
}

}  // namespace sorv_lib::meeting
