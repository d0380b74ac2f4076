#include "mcp/dates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "ground/text.h"

namespace sorv_lib::mcp {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  return d <= kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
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
std::optional<int64_t> parse_calendar_date(std::string_view text, bool end_of_day) {
  size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!some_digits(text, pos, 4, y) || !expect(text, pos, '-') || !some_digits(text, pos, 2, m) ||
      !expect(text, pos, '-') || !some_digits(text, pos, 2, d) || pos != text.size()) {
    return std::nullopt;
  }
  if (!valid_date(y, m, d)) return std::nullopt;
  return end_of_day ? local_to_unix(y, m, d, 23, 59, 59) : local_to_unix(y, m, d, 0, 0, 0);
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d) || !valid_date(y, mo, d)) {
    return std::nullopt;
  }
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
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec;
  return local - offset;
}

std::optional<int64_t> local_to_unix(int year, int month, int day, int hour, int minute,
                                     int second) {
  // ICU's calendar in the computer's zone as it is now ($TZ or /etc/localtime, read again on
  // every call), proleptic Gregorian like the RFC 3339 reader.
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(icu::TimeZone::detectHostTimeZone(), status);
  calendar.setGregorianChange(-std::numeric_limits<UDate>::max(), status);
  if (U_FAILURE(status)) return std::nullopt;
  calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar.clear();
  calendar.set(UCAL_EXTENDED_YEAR, year);
  calendar.set(UCAL_MONTH, month - 1);
  calendar.set(UCAL_DATE, day);
  calendar.set(UCAL_HOUR_OF_DAY, hour);
  calendar.set(UCAL_MINUTE, minute);
  calendar.set(UCAL_SECOND, second);
  const UDate ms = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<int64_t>(std::floor(ms / 1000));
}

RpcResult<int64_t> parse_date_arg(std::string_view text, std::string_view name, bool end_of_day) {
  const std::string trimmed = trim_unicode(text);
  if (auto t = parse_rfc3339(trimmed)) return *t;
  if (auto t = parse_calendar_date(trimmed, end_of_day)) return *t;
  return rpc_fail(
      kInvalidParams,
      fmt::format("{} must be a date like 2026-08-01 or an RFC3339 timestamp; got \"{}\"", name,
                  trimmed));
}

}  // namespace sorv_lib::mcp
