/*
 * Converts between Timestamp values, counted in seconds and nanoseconds from the start of year 1
 * UTC, and RFC 3339 text, and builds them from system clock time points. Two day-count routines
 * map proleptic Gregorian dates to days since 1970-01-01 and back, and epochDays moves those
 * counts to the year-1 origin. parseRFC3339 checks the fixed layout, then field ranges, then an
 * optional fraction and a zone, and folds them into UTC seconds. formatRFC3339 splits seconds into
 * a day and a time of day with floor division and always writes UTC with 'Z'.
 */
#include "base/timestamp.hpp"

#include <cstdio>

namespace tesk {

namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // The year is counted from March, so a leap day falls at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, so negative years fall into the right era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For m=3 the month term is 0, and for m=1 it is (1530+2)/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080 =
  // 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// This is the inverse of daysFromCivil. z counts days from 1970-01-01, and the result has the same
// March-based steps undone.
constexpr Civil civilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds one to the year for January and February, because the year was counted from March.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// This value is negative. Subtracting it turns 1970-based day counts into counts from the first
// day of year 1.
constexpr std::int64_t epochDays = daysFromCivil(1, 1, 1);  // year 1 relative to 1970

bool isLeap(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. parseRFC3339 checks the month before it calls this function.
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, unsigned& out) noexcept {
  // The bounds check comes before any read, so a short text fails here instead of being indexed
  // past its end.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

Error invalid(std::string_view text) { return errorf("parsing time %q: not in RFC 3339 form", text); }

}  // namespace

Timestamp Timestamp::fromSystem(std::chrono::system_clock::time_point t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  // rem is kept in 0..999999999 by flooring sec for times before 1970. Subtracting epochDays
  // (negative) days moves the origin to year 1.
  return {sec - epochDays * secondsPerDay, static_cast<std::int32_t>(rem)};
}

Result<Timestamp> parseRFC3339(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // The first digits call ensures at least 4 bytes, and the size test ensures 19 bytes before
  // text[4] through text[18] are read.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return fail(invalid(text));
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail(errorf("parsing time %q: field out of range", text));
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    // The first digit is worth 1e8 ns, so ".5" gives 500000000. After the ninth digit, scale
    // reaches 0.
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail(invalid(text));
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    // The first digits call ensures pos+3 <= size, and the test before text[pos+3] makes sure that
    // index exists.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return fail(invalid(text));
    }
    if (oh > 23 || om > 59) return fail(errorf("parsing time %q: field out of range", text));
    // Local time minus the offset is UTC. For "+02:00", 7200 seconds are subtracted.
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail(invalid(text));
  }
  if (pos != text.size()) return fail(invalid(text));

  const std::int64_t days = daysFromCivil(year, month, day) - epochDays;
  // days is counted from year 1 here, so the result is already on Timestamp's origin.
  const std::int64_t seconds = days * secondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{seconds, nanos};
}

std::string formatRFC3339(Timestamp t) {
  // Floor division, so a negative seconds value lands on the previous day with a non-negative time
  // of day.
  std::int64_t days = t.seconds / secondsPerDay;
  std::int64_t rest = t.seconds % secondsPerDay;
  if (rest < 0) {
    rest += secondsPerDay;
    --days;
  }
  const Civil c = civilFromDays(days + epochDays);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(c.year),
                        c.month, c.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                        static_cast<long long>(rest % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace tesk
