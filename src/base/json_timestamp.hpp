// Timestamps as JSON strings in RFC 3339 form.
#pragma once

#include "base/json.hpp"
#include "base/timestamp.hpp"

namespace tesk::json {

// Reads RFC 3339 text (parseRFC3339), writes UTC text with at most nine
// fraction digits and no trailing zeros; the zero time is the empty value.
// A JSON null leaves the timestamp as it was.
extern const TextCodec<Timestamp> timestampCodec;

}  // namespace tesk::json
