/*
 * Checks the GCM layer against a fixed known-answer vector. gcm::seal must produce the exact
 * nonce, ciphertext and tag bytes. A protector built from the same key must then open that record
 * back to the plaintext with the same additional data, which ties the layout seal writes to what
 * the protector reads.
 */
#include "secretstore/gcm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secretstore/protector.hpp"

namespace tesk::secretstore {
namespace {

// Decodes pairs of hex digits. A trailing odd digit is dropped, so inputs are expected to be
// even-length hex.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The AES-256 test case with a 96-bit IV and additional data from the GCM
// submission (test case 16): the sealed layout is nonce || ciphertext || tag.
TEST(GCMTest, KnownAnswer) {
  const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = hex("cafebabefacedbaddecaf888");
  const auto plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const auto ad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto want = hex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_EQ(gcm::seal(key, nonce, plaintext, ad), want);

  // A single-key protector, so the open below uses the active key.
  auto p = New(key, std::nullopt);
  ASSERT_TRUE(p);
  auto opened = (*p)->OpenWithRotation(Context::background(), want, ad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(opened->plaintext.span().begin(), opened->plaintext.span().end()), plaintext);
}

}  // namespace
}  // namespace tesk::secretstore
