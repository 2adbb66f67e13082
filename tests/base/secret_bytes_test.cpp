/*
 * Tests constantTimeEqual on equal and unequal vectors, including different lengths and two empty
 * ones. It also tests SecretBytes ownership: copyOf keeps its own bytes, so zeroing the source
 * still leaves "key!". A move empties the source, truncate wipes the bytes it cuts off, and
 * SecretBytes(3) holds three zero bytes.
 */
#include "base/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tesk {
namespace {

using ByteVec = std::vector<std::uint8_t>;

TEST(SecretBytesTest, ConstantTimeEqual) {
  const ByteVec a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, shorter{1, 2};
  EXPECT_TRUE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, c));
  EXPECT_FALSE(constantTimeEqual(a, shorter));
  EXPECT_TRUE(constantTimeEqual(ByteVec{}, ByteVec{}));
}

TEST(SecretBytesTest, OwnsCopiesAndMoves) {
  ByteVec source{'k', 'e', 'y', '!'};
  SecretBytes s = SecretBytes::copyOf(source);
  source.assign(source.size(), 0);
  EXPECT_EQ(s.view(), "key!");
  SecretBytes moved = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.view(), "key!");
  moved.truncate(2);
  EXPECT_EQ(moved.view(), "ke");
  EXPECT_EQ(moved.data()[2], 0);  // the cut tail was wiped
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(SecretBytes(3).view(), std::string_view("\0\0\0", 3));
}

}  // namespace
}  // namespace tesk
