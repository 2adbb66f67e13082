/*
 * Converts between bytes and unpadded standard base64 text. Decoding looks each character up in a
 * compile-time table, packs four 6-bit values into a 24-bit accumulator and writes three bytes per
 * group, then checks the characters left over. Encoding splits each group of three bytes the same
 * way in reverse.
 */
#include "base/base64.hpp"

#include <array>

namespace tesk::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are at least 0xFE, above every 6-bit value from 0 to 63, so one comparison in the
// decode loop separates data from them.
constexpr std::uint8_t skip = 0xFE;     // carriage return, line feed
constexpr std::uint8_t illegal = 0xFF;  // anything else outside the alphabet

// The 6-bit value of each character, or skip / illegal.
constexpr std::array<std::uint8_t, 256> decodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(illegal);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  t['\r'] = skip;
  t['\n'] = skip;
  return t;
}();

}  // namespace

std::size_t maxDecodedLength(std::size_t textLength) noexcept {
  // Four characters give three bytes, and a leftover of two or three characters gives one or two.
  // For 6 characters that is 1*3 + 2*3/4 = 4. Skipped line breaks are counted too, so the bound
  // can exceed the real output.
  return textLength / 4 * 3 + textLength % 4 * 3 / 4;
}

Result<std::size_t> decodeStrictUnpadded(std::string_view text, std::span<std::uint8_t> out) {
  if (out.size() < maxDecodedLength(text.size())) return fail(Error("base64: output buffer too small"));
  std::uint32_t acc = 0;
  std::size_t pending = 0;  // characters in acc, 0 to 3
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = decodeTable[static_cast<unsigned char>(text[i])];
    if (v >= skip) [[unlikely]] {
      if (v == skip) continue;
      // The offset indexes the text itself, so skipped line breaks are counted in it.
      return fail(errorf("base64: illegal character at offset %d", i));
    }
    acc = acc << 6 | v;
    if (++pending == 4) {
      out[written++] = static_cast<std::uint8_t>(acc >> 16);
      out[written++] = static_cast<std::uint8_t>(acc >> 8);
      out[written++] = static_cast<std::uint8_t>(acc);
      acc = 0;
      pending = 0;
    }
  }
  switch (pending) {
    case 0:
      break;
    case 1:
      // A single leftover character carries only 6 bits, too few for a byte.
      return fail(Error("base64: truncated input"));
    case 2:  // 12 bits: one byte and 4 unused bits
      // For "QQ", acc is 16<<6|16 = 0x410. Its low four bits are zero, and acc>>4 gives 0x41.
      if (acc & 0xF) return fail(Error("base64: non-zero trailing bits"));
      out[written++] = static_cast<std::uint8_t>(acc >> 4);
      break;
    default:  // 18 bits: two bytes and 2 unused bits
      if (acc & 0x3) return fail(Error("base64: non-zero trailing bits"));
      out[written++] = static_cast<std::uint8_t>(acc >> 10);
      out[written++] = static_cast<std::uint8_t>(acc >> 2);
  }
  return written;
}

std::string encodeUnpadded(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[v >> shift & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte needs two characters and two bytes need three; no "=" is added.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
  }
  return out;
}

}  // namespace tesk::base64
