/*
 * Wraps RFC 3339 parsing and formatting plus a zero-time check as the three functions of
 * timestampCodec.
 */
#include "base/json_timestamp.hpp"

namespace tesk::json {

namespace {

Status parseTimestamp(std::string_view text, Timestamp& out) {
  // On a parse failure, TRY returns before the assignment, so out keeps its old value.
  out = TRY(parseRFC3339(text));
  return {};
}

Result<std::string> printTimestamp(const Timestamp& t) { return formatRFC3339(t); }

bool timestampIsZero(const Timestamp& t) { return t.isZero(); }

}  // namespace

const TextCodec<Timestamp> timestampCodec{parseTimestamp, printTimestamp, timestampIsZero};

}  // namespace tesk::json
