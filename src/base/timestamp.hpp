// Instants with nanosecond precision over the whole range of four-digit
// years, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk {

// An instant. The zero value is the first instant of year 1, UTC. Two
// timestamps compare as instants, whatever zone their text was written in.
struct Timestamp {
  std::int64_t seconds = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos = 0;    // 0 to 999999999

  bool isZero() const noexcept { return seconds == 0 && nanos == 0; }
  auto operator<=>(const Timestamp&) const = default;

  static Timestamp fromSystem(std::chrono::system_clock::time_point t) noexcept;
};

// Parses RFC 3339 date-time text: "YYYY-MM-DDTHH:MM:SS", an optional fraction
// of a second (kept to nanoseconds), and "Z" or a numeric offset "+HH:MM" /
// "-HH:MM". Dates and times are range-checked (leap years included); the
// leap second 60 is refused.
Result<Timestamp> parseRFC3339(std::string_view text);

// UTC text with "Z" and a fraction of at most nine digits, without trailing
// zeros (no fraction when the nanoseconds are zero).
std::string formatRFC3339(Timestamp t);

}  // namespace tesk
