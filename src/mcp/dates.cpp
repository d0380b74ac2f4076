#include "mcp/dates.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::mcp {

namespace {

// The calendar date, or none when there is no such day (proleptic Gregorian).
std::optional<std::chrono::year_month_day> calendar_date(int y, int m, int d) {
  const std::chrono::year_month_day date{std::chrono::year(y),
                                         std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// Reads 1 to `max` digits at `pos`.
bool some_digits(std::string_view s, size_t& pos, size_t max, int& out) {
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n == 0) return false;
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "%Y-%m-%d": a year of up to four digits, a month and a day of one or two digits each.
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text) {
  size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!some_digits(text, pos, 4, y) || !expect(text, pos, '-') || !some_digits(text, pos, 2, m) ||
      !expect(text, pos, '-') || !some_digits(text, pos, 2, d) || pos != text.size()) {
    return std::nullopt;
  }
  return calendar_date(y, m, d);
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  const auto date = calendar_date(y, mo, d);
  if (!date) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int sign = 0;
    if (pos < s.size() && s[pos] == '+') {
      sign = 1, ++pos;
    } else if (pos < s.size() && s[pos] == '-') {
      sign = -1, ++pos;
    } else if (s.substr(pos).starts_with("\u2212")) {
      sign = -1, pos += 3;
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t local =
      std::chrono::sys_days(*date).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + sec;
  return local - offset;
}

namespace {

// The first instant of the local calendar day `date`, in Unix seconds.
int64_t local_day_start_unix(const platform::Clock& clock, std::chrono::year_month_day date) {
  using namespace std::chrono;
  const sys_seconds midnight_utc{sys_days(date)};
  // Days the wall clock's type cannot hold (before 1678 or after 2261) take the zone's offset
  // at the nearest day it can.
  constexpr auto kFirst = sys_days(year(1678) / 1 / 2), kLast = sys_days(year(2261) / 12 / 30);
  if (midnight_utc < kFirst || midnight_utc > kLast) {
    const sys_seconds probe = std::clamp<sys_seconds>(midnight_utc, kFirst, kLast);
    return (midnight_utc - clock.utc_offset_at(platform::WallTime(probe.time_since_epoch())))
        .time_since_epoch()
        .count();
  }
  // Local noon of that day lies inside it whatever the zone's offset, so its day start is the
  // day's first instant.
  const sys_seconds noon_utc = midnight_utc + 12h;
  const platform::WallTime local_noon{
      (noon_utc - clock.utc_offset_at(platform::WallTime(noon_utc.time_since_epoch())))
          .time_since_epoch()};
  return floor<seconds>(clock.local_day_start(local_noon)).time_since_epoch().count();
}

}  // namespace

RpcResult<int64_t> parse_date_arg(std::string_view text, std::string_view name, bool end_of_day,
                                  const platform::Clock& clock) {
  const std::string trimmed = trim_unicode(text);
  if (auto t = parse_rfc3339(trimmed)) return *t;
  if (auto date = parse_calendar_date(trimmed)) {
    // The day runs from its first instant to one second before the next day's first instant.
    if (!end_of_day) return local_day_start_unix(clock, *date);
    return local_day_start_unix(clock, std::chrono::sys_days(*date) + std::chrono::days(1)) - 1;
  }
  return rpc_fail(
      kInvalidParams,
      fmt::format("{} must be a date like 2026-08-01 or an RFC3339 timestamp; got \"{}\"", name,
                  trimmed));
}

}  // namespace sorv_lib::mcp
