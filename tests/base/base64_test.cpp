/*
 * Tests the strict unpadded base64 decoder and its length helper. Each case decodes through a
 * buffer sized by maxDecodedLength and expects either the exact text or a failure; the round trip
 * checks that encodeUnpadded output carries no padding and decodes back to its input.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk {
namespace {

// Sizes the buffer by maxDecodedLength and keeps only the n bytes the decoder reports as written.
Result<std::string> decode(std::string_view text) {
  std::vector<std::uint8_t> out(base64::maxDecodedLength(text.size()));
  const auto n = TRY(base64::decodeStrictUnpadded(text, out));
  return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

TEST(Base64Test, StrictUnpaddedDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The decoder accepts the standard alphabet and skips CR and LF anywhere, but refuses padding,
  // spaces, tabs, zero bytes, the URL alphabet, a lone trailing character and leftover bits that
  // are not zero.
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm9v\r\nYmFy\n", "foobar"},       // wrapped lines
      {"\nZ\rm\n9\r\nv", "foo"},           // CR and LF anywhere
      {"Zg==", std::nullopt},              // padding
      {"Zm8=", std::nullopt},
      {"Zh", std::nullopt},                // non-zero bits after the data
      {"Zm9", std::nullopt},
      {"Z", std::nullopt},                 // one dangling character
      {"Zm9v Ym", std::nullopt},           // space is not skipped
      {"Zm9v\tYm", std::nullopt},
      {"Zm-_", std::nullopt},              // URL alphabet
      {std::string_view("Zm\0v", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = decode(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(Base64Test, LengthsAndRoundTrip) {
  EXPECT_EQ(base64::maxDecodedLength(0), 0u);
  // One character carries only 6 bits, which is no whole byte; 43776 characters give 43776 × 3 / 4
  // = 32832 bytes, and two more characters add one byte.
  EXPECT_EQ(base64::maxDecodedLength(1), 0u);
  EXPECT_EQ(base64::maxDecodedLength(2), 1u);
  EXPECT_EQ(base64::maxDecodedLength(43776), 32832u);
  EXPECT_EQ(base64::maxDecodedLength(43778), 32833u);
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Dropping 0 to 5 trailing bytes gives lengths 256 down to 251, covering remainders 1, 0 and 2
  // modulo 3, so every tail shape is tested.
  for (std::size_t n = 0; n <= 5; ++n) {
    std::vector<std::uint8_t> b(all.begin(), all.end() - static_cast<long>(n));
    const std::string text = base64::encodeUnpadded(b);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::string(b.begin(), b.end()));
  }
  std::vector<std::uint8_t> small(1);
  // Four characters decode to three bytes, which do not fit a one-byte buffer, so decoding fails.
  EXPECT_FALSE(base64::decodeStrictUnpadded("Zm9v", small));
}

}  // namespace
}  // namespace tesk
