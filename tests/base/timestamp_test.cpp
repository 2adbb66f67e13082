/*
 * Tests RFC 3339 parsing and formatting of Timestamp. A parsed value is a single instant: seconds
 * counted from the start of year 1 plus nanos. Zone offsets move the instant, so equality and
 * ordering ignore how the zone was written.
 */
#include "base/timestamp.hpp"

#include <gtest/gtest.h>

namespace tesk {
namespace {

Timestamp mustParse(std::string_view s) {
  auto t = parseRFC3339(s);
  // error() is read only when parsing failed. On failure the helper still returns a zero Timestamp
  // so the test can go on.
  EXPECT_TRUE(t) << s << ": " << (t ? "" : t.error().message());
  return t ? *t : Timestamp{};
}

TEST(TimestampTest, ParsesInstantsWhateverTheZone) {
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").isZero());
  // 01:30 at offset +01:30 is midnight UTC, the zero instant.
  EXPECT_TRUE(mustParse("0001-01-01T01:30:00+01:30").isZero());
  EXPECT_FALSE(mustParse("0001-01-01T00:00:00.000000001Z").isZero());
  EXPECT_EQ(mustParse("2024-03-01T12:00:00+02:00"), mustParse("2024-03-01T10:00:00Z"));
  EXPECT_EQ(mustParse("2024-02-29T23:30:00-01:00"), mustParse("2024-03-01T00:30:00Z"));
  EXPECT_LT(mustParse("2024-03-01T10:00:00Z"), mustParse("2024-03-01T10:00:00.000000001Z"));
  // 11:00 at +02:00 is 09:00 UTC, so it comes before 10:00Z.
  EXPECT_LT(mustParse("2024-03-01T11:00:00+02:00"), mustParse("2024-03-01T10:00:00Z"));
  EXPECT_EQ(mustParse("2024-03-01T10:00:00.5Z").nanos, 500000000);
  // Digits beyond the ninth are dropped, not rounded: .123456789123 keeps 123456789.
  EXPECT_EQ(mustParse("2024-03-01T10:00:00.123456789123Z").nanos, 123456789);
  EXPECT_EQ(mustParse("2024-03-01t10:00:00z"), mustParse("2024-03-01T10:00:00Z"));
  // Unix epoch: 719162 days after the first day of year 1.
  EXPECT_EQ(mustParse("1970-01-01T00:00:00Z").seconds, 719162LL * 86400);
  EXPECT_EQ(Timestamp::fromSystem(std::chrono::system_clock::time_point{}), mustParse("1970-01-01T00:00:00Z"));
  EXPECT_EQ(mustParse("9999-12-31T23:59:59.999999999Z").nanos, 999999999);
}

TEST(TimestampTest, RefusesOtherForms) {
  for (std::string_view s : {"", "2024-03-01", "2024-03-01T10:00:00", "2024-03-01 10:00:00Z", "2024-3-01T10:00:00Z",
                             "2024-03-01T10:00Z", "2024-03-01T10:00:00.Z", "2024-03-01T10:00:00+0100",
                             "2024-03-01T10:00:00+01", "2024-03-01T10:00:00Z ", " 2024-03-01T10:00:00Z",
                             "2024-13-01T10:00:00Z", "2023-02-29T10:00:00Z", "2024-04-31T10:00:00Z",
                             "2024-03-00T10:00:00Z", "2024-03-01T24:00:00Z", "2024-03-01T10:60:00Z",
                             "2024-03-01T10:00:60Z", "2024-03-01T10:00:00+24:00", "2024-03-01T10:00:00+01:60",
                             "+2024-03-01T10:00:00Z", "2024-03-01T10:00:00UTC"}) {
    EXPECT_FALSE(parseRFC3339(s)) << s;
  }
  EXPECT_TRUE(parseRFC3339("2000-02-29T00:00:00Z"));
  // 2000 is divisible by 400 and so is a leap year; 1900 is divisible by 100 but not by 400, so
  // February 29 is refused.
  EXPECT_FALSE(parseRFC3339("1900-02-29T00:00:00Z"));
}

TEST(TimestampTest, FormatsUTCWithoutTrailingZeros) {
  for (std::string_view s : {"0001-01-01T00:00:00Z", "2024-03-01T10:00:00.5Z", "2024-02-29T23:59:59.123456789Z",
                             "1969-12-31T23:59:59.000000001Z"}) {
    // Each string is already UTC with no trailing zeros in its fraction, so formatting gives it
    // back unchanged. The 1969 case covers an instant just before the epoch.
    EXPECT_EQ(formatRFC3339(mustParse(s)), s);
  }
  // The +02:00 offset is removed, and the fraction .100 is shortened to .1.
  EXPECT_EQ(formatRFC3339(mustParse("2024-03-01T12:00:00.100+02:00")), "2024-03-01T10:00:00.1Z");
}

}  // namespace
}  // namespace tesk
