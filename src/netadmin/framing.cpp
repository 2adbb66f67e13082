/*
 * Turns request and response records into the JSON bodies of helper-socket packets and back,
 * holding both directions to the same byte bound. Both directions share the size check and wrap
 * every failure in errProtocol, and decoding matches members strictly.
 */
#include "netadmin/framing.hpp"

#include "base/json.hpp"

namespace tesk::netadmin {
namespace {

// A zero-length body is refused as well as one longer than 32768 bytes.
bool sizeAllowed(size_t n) { return n >= 1 && n <= maxMessageSize; }

std::unexpected<Error> sizeError() {
  return fail(errorf("%w: message size is outside the allowed range", Error::of(errProtocol)));
}

template <class Msg>
Result<std::string> encode(const Msg& msg) {
  auto bytes = json::encode(msg);
  if (!bytes) {
    return fail(errorf("%w: encoding message: %w", Error::of(errProtocol), std::move(bytes).error()));
  }
  // The size is known only once the JSON is built, so the check follows encoding.
  if (!sizeAllowed(bytes->size())) return sizeError();
  return std::move(*bytes);
}

template <class Msg>
Status decode(std::string_view bytes, Msg& msg) {
  // Size is checked before parsing, so an oversized body never reaches the JSON decoder.
  if (!sizeAllowed(bytes.size())) return sizeError();
  auto decoded = json::decode(bytes, msg, json::Members::Strict);
  if (decoded) return {};
  // Trailing data gets its own message; every other decode error is wrapped together with its
  // cause.
  if (decoded.error().is(json::errTrailingData)) {
    return fail(errorf("%w: message must contain one json value", Error::of(errProtocol)));
  }
  return fail(errorf("%w: decoding message: %w", Error::of(errProtocol), std::move(decoded).error()));
}

}  // namespace

Result<std::string> encodeMessage(const request& msg) { return encode(msg); }
Result<std::string> encodeMessage(const response& msg) { return encode(msg); }
Status decodeMessage(std::string_view bytes, request& msg) { return decode(bytes, msg); }
Status decodeMessage(std::string_view bytes, response& msg) { return decode(bytes, msg); }

}  // namespace tesk::netadmin
