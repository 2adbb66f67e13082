// Base64 with the standard alphabet of RFC 4648, without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::base64 {

// The largest number of bytes a text of this many characters can decode to:
// floor(length * 3 / 4).
std::size_t maxDecodedLength(std::size_t textLength) noexcept;

// Decodes strictly: only the standard alphabet, no "=" pad characters, and
// the bits of the last character that carry no data must be zero. Carriage
// returns and line feeds are skipped wherever they stand. Writes into out
// (which must hold maxDecodedLength(text.size()) bytes) and returns the
// number of bytes written. On failure out may hold partial output.
Result<std::size_t> decodeStrictUnpadded(std::string_view text, std::span<std::uint8_t> out);

// The unpadded standard encoding.
std::string encodeUnpadded(std::span<const std::uint8_t> bytes);

}  // namespace tesk::base64
