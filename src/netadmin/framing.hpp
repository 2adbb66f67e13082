// Message bodies on the helper socket: one compact JSON object of 1 to 32768
// bytes per packet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "netadmin/protocol.hpp"

namespace tesk::netadmin {

inline constexpr size_t maxMessageSize = 32768;

// The record as compact JSON in field order. Errors wrap errProtocol.
Result<std::string> encodeMessage(const request& msg);
Result<std::string> encodeMessage(const response& msg);

// Decodes exactly one JSON object (or null) into the record, refusing
// unknown members; only white space may follow it. Errors wrap errProtocol.
Status decodeMessage(std::string_view bytes, request& msg);
Status decodeMessage(std::string_view bytes, response& msg);

}  // namespace tesk::netadmin
