/*
 * Parses and builds credential plaintexts. credentialParts classifies a buffer as a bare 32-byte
 * key or an 85-byte key set and yields views into it, and the exported helpers reuse those views.
 * EncodeKeySet writes the same layout in reverse.
 */
#include <algorithm>
#include <string_view>

#include "secretstore/protector.hpp"

namespace tesk::secretstore {

namespace {

constexpr std::string_view keySetHeader{"kavrinostel-keyset\0", 19};
// Offsets follow the 19-byte header: version at 19, count at 20, active key 21 to 52, fallback 53
// to 84, which ends exactly at keySetSize.
constexpr std::size_t versionOffset = 19;
constexpr std::size_t countOffset = 20;
constexpr std::size_t activeOffset = 21;
constexpr std::size_t fallbackOffset = 53;
constexpr std::uint8_t keySetVersion = 1;
constexpr std::uint8_t keySetCount = 2;

Bytes headerBytes() { return {reinterpret_cast<const std::uint8_t*>(keySetHeader.data()), keySetHeader.size()}; }

}  // namespace

// Two keys are equal when both are 32 bytes and agree in every byte.
bool keysEqual(Bytes a, Bytes b) noexcept {
  if (a.size() != keySize || b.size() != keySize) return false;
  return constantTimeEqual(a, b);
}

Result<CredentialParts> credentialParts(Bytes credential) {
  // A bare key is accepted with no further checks. Any length other than 32 or 85, such as 40, is
  // KeyInvalid.
  if (credential.size() == keySize) return CredentialParts{credential, std::nullopt, false};
  if (credential.size() != keySetSize || !constantTimeEqual(credential.first(keySetHeader.size()), headerBytes())) {
    return fail(KeyInvalid);
  }
  if (credential[versionOffset] != keySetVersion || credential[countOffset] != keySetCount) return fail(KeyInvalid);
  const Bytes active = credential.subspan(activeOffset, keySize);
  const Bytes fallback = credential.subspan(fallbackOffset, keySize);
  // A set whose two keys match is refused, the same rule that EncodeKeySet and newWithRandom
  // apply.
  if (keysEqual(active, fallback)) return fail(KeyInvalid);
  return CredentialParts{active, fallback, true};
}

Result<bool> CredentialHasFallback(Bytes credential) {
  const auto parts = TRY(credentialParts(credential));
  return parts.hasFallback;
}

Result<bool> CredentialFallbackMatches(Bytes credential, Bytes key) {
  const auto parts = TRY(credentialParts(credential));
  if (!parts.hasFallback) return false;
  return keysEqual(*parts.fallback, key);
}

Result<SecretBytes> CopyActiveKey(Bytes credential) {
  const auto parts = TRY(credentialParts(credential));
  return SecretBytes::copyOf(parts.active);
}

Result<SecretBytes> EncodeKeySet(Bytes active, Bytes fallback) {
  if (active.size() != keySize || fallback.size() != keySize || keysEqual(active, fallback)) return fail(KeyInvalid);
  // Header, version, count and both keys together write all 85 bytes.
  SecretBytes out(keySetSize);
  std::ranges::copy(headerBytes(), out.data());
  out.data()[versionOffset] = keySetVersion;
  out.data()[countOffset] = keySetCount;
  std::ranges::copy(active, out.data() + activeOffset);
  std::ranges::copy(fallback, out.data() + fallbackOffset);
  return out;
}

}  // namespace tesk::secretstore
